// fake-agent-pipe: serves the model program of fake_agent_pipe.h on a pipe for the MCP client
// test until the ready file it wrote is removed (at most 10 minutes).
//   fake-agent-pipe.exe ENDPOINT READY-FILE
#include "tests/companion/fake_agent_pipe.h"

#include <cstdio>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: fake-agent-pipe ENDPOINT READY-FILE\n");
        return 2;
    }
    FakeProgram program;
    FakeAgentPipe pipe(argv[1], [&program](const std::string& line) { return program.handle(line); });
    if (!pipe.started()) {
        fprintf(stderr, "fake-agent-pipe: cannot create the pipe\n");
        return 1;
    }
    HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (ready == INVALID_HANDLE_VALUE) return 1;
    CloseHandle(ready);
    for (int i = 0; i < 6000 && GetFileAttributesW(argv[2]) != INVALID_FILE_ATTRIBUTES; i++) Sleep(100);
    return 0;
}

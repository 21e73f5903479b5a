// The identity checks of both pipe ends and the creation of an instance.
#include <windows.h>
#include <aclapi.h>

#include <stdexcept>

#include "agent/agent_pipe.h"

// The SID is copied out as raw bytes because the token data points into info, which ends with this
// call.
std::string agent_token_user_sid(HANDLE token)
{
    DWORD size = 0;
    // Meant to fail: it only reports the size needed.
    GetTokenInformation(token, TokenUser, NULL, 0, &size);
    if (size == 0) throw std::runtime_error("Cannot read local user");
    std::string info(size, '\0');
    if (!GetTokenInformation(token, TokenUser, &info[0], size, &size)) throw std::runtime_error("Cannot read local user");
    PSID sid = ((TOKEN_USER *)&info[0])->User.Sid;
    if (sid == NULL || !IsValidSid(sid)) throw std::runtime_error("Cannot read local user");
    return std::string((const char *)sid, GetLengthSid(sid));
}

std::string agent_process_user_sid()
{
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) throw std::runtime_error("Cannot identify local user");
    try {
        std::string sid = agent_token_user_sid(token);
        CloseHandle(token);
        return sid;
    } catch (...) {
        CloseHandle(token);
        throw;
    }
}

static bool system_client_user_sid(HANDLE pipe, std::string &sid)
{
    if (!ImpersonateNamedPipeClient(pipe)) return false;
    HANDLE token = NULL;
    // TRUE opens the token with the process's own rights rather than the impersonated client's.
    BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    // never go on running as the client
    if (!RevertToSelf()) TerminateProcess(GetCurrentProcess(), 5);
    // Checked only after reverting, so a failed open does not leave the thread impersonating.
    if (!opened || token == NULL) return false;
    bool ok = true;
    try {
        sid = agent_token_user_sid(token);
    } catch (const std::exception &) {
        ok = false;
    }
    CloseHandle(token);
    return ok;
}

// owner points into descriptor, so it is copied before the descriptor is freed.
static bool system_pipe_owner_sid(HANDLE pipe, std::string &sid)
{
    PSID owner = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL, NULL, &descriptor) !=
        ERROR_SUCCESS)
        return false;
    bool ok = owner != NULL && IsValidSid(owner);
    if (ok) sid.assign((const char *)owner, GetLengthSid(owner));
    LocalFree(descriptor);
    return ok;
}

static HANDLE system_create_instance(const wchar_t *name, DWORD open_mode, SECURITY_ATTRIBUTES *attributes)
{
    // The instance limit equals the number agent_pipe_server_start creates, so no further one fits
    // beside them. 1000 is the default wait in milliseconds for clients that name none.
    return CreateNamedPipeW(name, open_mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, AGENT_PIPE_INSTANCES,
                            AGENT_PIPE_BUFFER, AGENT_PIPE_BUFFER, 1000, attributes);
}

static const AgentPipeSystem k_system = {system_client_user_sid, system_pipe_owner_sid, system_create_instance};
static const AgentPipeSystem *g_calls = &k_system;

// Keeps only the pointer, so the table must outlive its use; NULL brings back the system calls.
// Set it before a server starts, as the server's threads read it without a lock.
void agent_pipe_set_system(const AgentPipeSystem *calls)
{
    g_calls = calls != NULL ? calls : &k_system;
}

const AgentPipeSystem &agent_pipe_system()
{
    return *g_calls;
}

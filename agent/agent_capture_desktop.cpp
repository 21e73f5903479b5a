// The desktop interface's side of the assistant capture: the composer's region screenshot, its
// overlay hint, its list of temporary files, and the check that the input desktop can be read.
#include "agent/agent_capture.h"
#include "ui/composer_attach.h"

namespace {

const wchar_t *region_hint(uint32_t language)
{
    return composer_text(language, 3);
}

int input_desktop_readable(void)
{
    HDESK desktop = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    if (desktop == NULL) return 0;
    CloseDesktop(desktop);
    return 1;
}

const AgentCaptureDesktop k_desktop = {screen_capture_region, region_hint, composer_temp_forget,
                                       composer_attachments_clear, input_desktop_readable};

}  // namespace

void agent_capture_use_desktop(void)
{
    agent_capture_set_desktop(&k_desktop);
}

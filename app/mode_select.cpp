/*
 * Maps the command line to one ModeChoice by testing switches in a fixed order, where the first
 * match returns and later switches are ignored. The order is therefore the precedence, with the
 * normal start as what remains. Each branch fills only the fields its mode uses; the others keep
 * the defaults set at the top. Strings in the result belong to the CmdArgs, which must outlive it.
 */
#include "app/mode_select.h"

#include <string.h>
#include <windows.h>

#include "app/cmdline.h"
#include "app/firewall_helper.h"

static const wchar_t *const k_preview_languages[] = {L"zh-CN", L"en", L"ja", L"ko", L"ru"};

void app_choose_mode(const CmdArgs *args, ModeChoice *out)
{
    // Clearing first gives unused fields a defined value: no flag, language 0 and a NULL value.
    // The mode is also 0 for now, which is MODE_LONG_TEXT_PEER, so every path below has to set it.
    memset(out, 0, sizeof(*out));
    out->dpi = 144;
    const wchar_t *value;

    if ((value = cmdline_find_value(args, L"--long-text-peer")) != NULL) {
        out->mode = MODE_LONG_TEXT_PEER;
        out->value = value;
        return;
    }
    if (cmdline_has(args, L"--agent-capture-self-test") || cmdline_has(args, L"--agent-capture-positive-self-test")) {
        out->mode = MODE_AGENT_CAPTURE;
        // With both capture switches present the positive one wins, since only its presence is
        // tested.
        out->flag = cmdline_has(args, L"--agent-capture-positive-self-test");
        return;
    }
    if (cmdline_has(args, L"--agent-file-self-test") || cmdline_has(args, L"--agent-file-no-open-self-test")) {
        out->mode = MODE_AGENT_FILES;
        // Likewise, flag is 0 only when the no-open switch comes without the plain one.
        out->flag = cmdline_has(args, L"--agent-file-self-test");
        return;
    }
    static const struct {
        const wchar_t *name;
        AppMode mode;
    } k_plain_agent[] = {
        {L"--agent-system-language-self-test", MODE_AGENT_SYSTEM_LANGUAGE},
        {L"--agent-route-self-test", MODE_AGENT_ROUTE},
        {L"--agent-boundary-self-test", MODE_AGENT_BOUNDARY},
        {L"--agent-attachment-self-test", MODE_AGENT_ATTACHMENT},
    };
    for (const auto &entry : k_plain_agent) {
        if (cmdline_has(args, entry.name)) {
            out->mode = entry.mode;
            return;
        }
    }
    if (cmdline_has(args, L"--agent-self-test")) {
        out->mode = MODE_AGENT;
        // The companion is optional: the mode is chosen even when value ends up NULL.
        out->value = cmdline_find_value(args, L"--agent-companion");
        return;
    }
    int helper = firewall_helper_classify(args);
    // A malformed helper switch (40) also selects this mode, so it is reported as an error instead
    // of falling through to a normal start.
    if (helper != FIREWALL_NO_HELPER) {
        out->mode = MODE_FIREWALL_HELPER;
        out->helper = helper;
        return;
    }
    if ((value = cmdline_find_value(args, L"--interop-server")) != NULL) {
        out->mode = MODE_INTEROP_SERVER;
        out->value = value;
        return;
    }
    if ((value = cmdline_find_value(args, L"--interop-client")) != NULL) {
        out->mode = MODE_INTEROP_CLIENT;
        out->value = value;
        return;
    }
    static const struct {
        const wchar_t *name;
        AppMode mode;
    } k_plain_tests[] = {
        {L"--device-list-self-test", MODE_DEVICE_LIST_SELF_TEST},
        {L"--outbox-self-test", MODE_OUTBOX_SELF_TEST},
        {L"--attachment-outbox-self-test", MODE_ATTACHMENT_OUTBOX_SELF_TEST},
        {L"--self-test", MODE_SELF_TEST},
    };
    // Table order decides when several of these switches are given: "--self-test" is last and
    // yields to the other three.
    for (const auto &entry : k_plain_tests) {
        if (cmdline_has(args, entry.name)) {
            out->mode = entry.mode;
            return;
        }
    }
    if (cmdline_has(args, L"--history-ui-test") || cmdline_has(args, L"--long-text-ui-test")) {
        out->mode = MODE_HISTORY_UI_TEST;
        out->flag = cmdline_has(args, L"--long-text-ui-test");
        return;
    }
    int preview = cmdline_has(args, L"--ui-preview") || cmdline_has(args, L"--ui-preview-96") ||
                  cmdline_has(args, L"--ui-preview-dark");
    // The adapter test shares MODE_UI_PREVIEW with the previews; flag 0 tells it apart.
    if (preview || cmdline_has(args, L"--ui-adapter-test")) {
        out->flag = preview;
        out->dark = cmdline_has(args, L"--ui-preview-dark");
        out->dpi = cmdline_has(args, L"--ui-preview-96") ? 96 : 144;
        value = cmdline_find_value(args, L"--ui-preview-language");
        if (value) {
            // The index in k_preview_languages is itself the language number, so "ko" in any case
            // gives 3. The table order must match the numbering of ModeChoice.language, and the
            // bound of 5 its length.
            int found = -1;
            for (int i = 0; i < 5; ++i) {
                if (lstrcmpiW(value, k_preview_languages[i]) == 0) {
                    found = i;
                    break;
                }
            }
            if (found < 0) {
                // An unknown name gets its own mode rather than a silent fallback to language 0,
                // which stands for no language switch.
                out->mode = MODE_UNKNOWN_PREVIEW_LANGUAGE;
                return;
            }
            out->language = (uint32_t)found;
        }
        out->mode = MODE_UI_PREVIEW;
        return;
    }
    out->mode = MODE_NORMAL;
    out->startup_hidden = cmdline_has(args, L"--startup");
}

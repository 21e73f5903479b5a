#include "ui/ui_text.h"

#include "app/app_state.h"

const wchar_t *ui_text(const AppState *app, uint32_t id)
{
    // one aligned word: safe to read while the UI thread changes it
    uint32_t language = app != NULL ? *(const volatile uint32_t *)&app->settings.language : (uint32_t)UI_LANG_ZH_CN;
    return ui_text_for_language(language, id);
}

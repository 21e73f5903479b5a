#include "app/ui_text.h"

#include "app/app_state.h"
#include "app/settings.h"

const wchar_t *ui_text(const AppState *app, uint32_t id)
{
    // one aligned word: safe to read while the UI thread changes it
    uint32_t language = app != NULL ? *(const volatile uint32_t *)&app->settings.language : (uint32_t)UI_LANG_ZH_CN;
    return ui_text_for_language(language, id);
}

uint32_t ui_language_advance(AppState *app)
{
    if (app == NULL) return UI_LANG_ZH_CN;
    app->settings.language = (app->settings.language + 1) % UI_LANGUAGE_COUNT;
    settings_save(app);  // a failed save is logged there; the choice holds for this run
    return app->settings.language;
}

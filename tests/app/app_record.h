#pragma once
// A zero-filled AppState on the heap (too large for a stack), with its data folder set.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "app/app_state.h"

struct AppStateDeleter {
    void operator()(AppState *app) const { free(app); }
};
using AppStatePtr = std::unique_ptr<AppState, AppStateDeleter>;

inline AppStatePtr make_app_state(const std::wstring &data_folder)
{
    AppState *app = (AppState *)calloc(1, sizeof(AppState));
    if (app != nullptr && data_folder.size() < APP_PATH_CAPACITY)
        wmemcpy(app->data_folder, data_folder.c_str(), data_folder.size() + 1);
    return AppStatePtr(app);
}

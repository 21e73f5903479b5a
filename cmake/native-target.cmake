# Host build of the portable modules, with sanitizers on.
set(QV_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
set(QV_SANITIZE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
function(qv_native_code target)
    target_compile_options(${target} PRIVATE ${QV_WARNINGS} ${QV_SANITIZE})
    target_link_options(${target} PRIVATE ${QV_SANITIZE})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

add_library(qv_portable STATIC
    ${PROJECT_SOURCE_DIR}/app/hex_uuid.cpp
    ${PROJECT_SOURCE_DIR}/app/json_escape.cpp
    ${PROJECT_SOURCE_DIR}/app/utf_lenient.cpp
    ${PROJECT_SOURCE_DIR}/app/settings_codec.cpp
    ${PROJECT_SOURCE_DIR}/app/ui_text_table.cpp
    ${PROJECT_SOURCE_DIR}/net/json_syntax.cpp
    ${PROJECT_SOURCE_DIR}/net/wire_json.cpp
    ${PROJECT_SOURCE_DIR}/app/utf8_validate.cpp
    ${PROJECT_SOURCE_DIR}/net/wire_frame.cpp
    ${PROJECT_SOURCE_DIR}/net/wire_messages.cpp
    ${PROJECT_SOURCE_DIR}/net/announce.cpp
    ${PROJECT_SOURCE_DIR}/net/notify_grant.cpp
    ${PROJECT_SOURCE_DIR}/net/notify_http.cpp)
qv_native_code(qv_portable)
target_link_libraries(qv_portable PUBLIC qv_jsmn)

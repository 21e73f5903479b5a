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
# wire frames wipe their buffers with the secure channel's wipe
target_link_libraries(qv_portable PUBLIC qv_jsmn qv_secure)

# The image loader's decoding, budget, EXIF reader and fit (stb_image), for the sanitizers and
# the fuzz target; its file front (ui/image_loader_file.cpp) is Win32.
add_library(qv_image_codec STATIC
    ${PROJECT_SOURCE_DIR}/ui/image_budget.cpp
    ${PROJECT_SOURCE_DIR}/ui/image_decode.cpp
    ${PROJECT_SOURCE_DIR}/ui/image_exif.cpp
    ${PROJECT_SOURCE_DIR}/ui/image_jpeg_check.cpp
    ${PROJECT_SOURCE_DIR}/ui/image_fit.cpp)
qv_native_code(qv_image_codec)
target_include_directories(qv_image_codec PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qv_image_codec PUBLIC qv_stb)

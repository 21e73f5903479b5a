# qv_check_roots(PEM COUNT SHA256): a fatal error unless the root bundle PEM holds COUNT
# certificates and its text has that SHA-256 (at configure time and again when it is embedded).
function(qv_check_roots pem count sha256)
    if(NOT EXISTS "${pem}")
        message(FATAL_ERROR "${pem} is missing: run scripts/fetch-deps.sh")
    endif()
    file(SHA256 "${pem}" have_sha256)
    file(STRINGS "${pem}" begins REGEX "^-----BEGIN CERTIFICATE-----$")
    list(LENGTH begins have_count)
    if(NOT have_sha256 STREQUAL "${sha256}" OR NOT have_count EQUAL "${count}")
        message(FATAL_ERROR "${pem} holds ${have_count} certificates, SHA-256 ${have_sha256}; "
            "scripts/deps.lock pins ${count} and ${sha256}")
    endif()
endfunction()

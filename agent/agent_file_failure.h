#pragma once
// The failure of an access to a received file: a tool error code and its fixed message.
#include <exception>
#include <string>

class FileFailure : public std::exception {
public:
    FileFailure(const char *code, const char *message) : code_(code), message_(message) {}
    FileFailure(const FileFailure &other) = default;
    const char *what() const noexcept override { return message_.c_str(); }
    const char *code() const noexcept { return code_; }

private:
    const char *code_;  // one of the interface's error codes (a constant text)
    std::string message_;
};

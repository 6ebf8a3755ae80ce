#include "platform/Errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace vorn::platform {

namespace {

struct FailureTexts {
    char module[1024] = {};
    char text[1024] = {};
};

// The texts are made the first time a thread needs one: a library loaded
// later (the web extension) keeps its thread-locals small enough for the C
// library to place them in the static block, where reaching them takes no
// call.
struct Failure {
    int error = 0;
    bool hasModuleText = false;
    std::unique_ptr<FailureTexts> texts;

    FailureTexts* Texts() {
        if (!texts) texts.reset(new (std::nothrow) FailureTexts);
        return texts.get();
    }
};

thread_local Failure tFailure;

// strerror_r comes in two shapes: the XSI one returns an int and fills the
// buffer, the GNU one returns a pointer that may or may not be the buffer.
[[maybe_unused]] const char* PickText(int result, char* buffer) { return result == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* PickText(const char* result, char*) { return result; }

} // namespace

int LastError() { return tFailure.error; }

void SetLastError(int error) {
    tFailure.error = error;
    tFailure.hasModuleText = false;
}

void SetLastModuleError(const char* text) {
    tFailure.error = ELIBACC;
    FailureTexts* texts = tFailure.Texts();
    tFailure.hasModuleText = texts != nullptr;
    if (texts) snprintf(texts->module, sizeof texts->module, "%s", text != nullptr ? text : "");
}

const char* ErrorText(int error, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return "";
    buffer[0] = '\0';
    const char* text = PickText(strerror_r(error, buffer, size), buffer);
    if (text == nullptr) {
        snprintf(buffer, size, "Unknown error %d", error);
    } else if (text != buffer) {
        snprintf(buffer, size, "%s", text);
    }
    return buffer;
}

const char* LastErrorText() {
    FailureTexts* texts = tFailure.Texts();
    if (!texts) {
        // No room for a text of its own: the C library's, unknown ones none.
        const char* known = strerrordesc_np(tFailure.error);
        return known ? known : "";
    }
    if (tFailure.hasModuleText) return texts->module;
    return ErrorText(tFailure.error, texts->text, sizeof texts->text);
}

bool IsAccessDenied(int error) { return error == EACCES; }
bool IsLockConflict(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool IsAlreadyExists(int error) { return error == EEXIST; }
bool IsNotFound(int error) { return error == ENOENT || error == ENOTDIR; }

} // namespace vorn::platform

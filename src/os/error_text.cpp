// Error texts in the C locale's English, whatever the user's locale.
#include "os/error_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zarp {

std::string error_text(int error_number)
{
    if (error_number == 0) return "Error 0";
    const char* text = strerrordesc_np(error_number);
    if (text != nullptr) return text;
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "Error %d", error_number);
    return fallback;
}

bool lacks_resources(int error_number)
{
    return error_number == EMFILE || error_number == ENFILE || error_number == ENOMEM;
}

}  // namespace zarp

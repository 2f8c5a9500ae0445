#include "base/caught.h"

#include "base/shown_name.h"

#include <cerrno>
#include <cstring>
#include <new>

std::string caught_reason(const std::exception_ptr &caught)
{
    try {
        std::rethrow_exception(caught);
    } catch (const std::bad_alloc &) {
        return std::strerror(ENOMEM);
    } catch (const std::exception &error) {
        return shown(error.what());
    } catch (...) {
        return "an unexpected error";
    }
}

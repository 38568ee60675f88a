/*
 * Rethrows the stored exception to learn its type; null is answered first, since rethrowing it is
 * undefined.
 */
#include "user/runtime/exception_text.hpp"

namespace launcher {

std::string exception_text(const std::exception_ptr& failure, std::string_view not_standard) {
  if (!failure) return "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(not_standard);
  }
}

}  // namespace launcher

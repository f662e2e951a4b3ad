/*
 * Turns the exception being handled into text by rethrowing it locally, so that typed handlers can
 * read its message or, failing that, its demangled type name.
 */
#include "base/exception.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace cvx {
namespace {

std::string demangle(const char* name) {
  int status = 0;
  // The demangler allocates with malloc, so free must release the buffer.
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::optional<std::string> current_exception_text() {
  std::exception_ptr ep = std::current_exception();
  if (!ep) return std::nullopt;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    std::string what = e.what();
    return what.empty() ? demangle(typeid(e).name()) : what;
  } catch (...) {
    // A thrown int has no what(), so its text becomes the type name, "int".
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? demangle(type->name()) : std::string("unknown exception");
  }
}

}  // namespace cvx

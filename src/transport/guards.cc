/*
 * Runs each ext_proc stream step through a chain of guards and supplies two ready guards.
 * RunGuarded builds a Chain on its own stack and RunFrom walks it one level at a time, so
 * guards[0] is the outermost and sees whatever the inner levels return or throw. RecoveryGuard
 * uses DescribeCurrentException and CurrentStack to turn an escaping exception into a logged
 * INTERNAL status. DisconnectGuard rewrites ordinary disconnect statuses to OK.
 */
#include "transport/guards.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <exception>
#include <typeinfo>

namespace gw::transport {
std::string DescribeCurrentException() {
  try {
    // Rethrows the exception being handled so it can be classified by type; with none in flight,
    // std::terminate is called.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "(null)";
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown exception";
    int status = 0;
    // A nonzero status or a null result falls back to the raw mangled name; the demangled buffer
    // is malloc'd, hence std::free.
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string text = std::string("exception of type ") + (status == 0 && name ? name : type->name());
    std::free(name);
    return text;
  }
}

std::string CurrentStack() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    // If backtrace_symbols fails, each frame prints as "?" so the frame count still shows.
    out += symbols != nullptr ? symbols[i] : "?";
    out += '\n';
  }
  std::free(symbols);
  return out;
}

StreamGuard RecoveryGuard() {
  return [](std::string_view method, const StreamStep& next) -> std::optional<grpc::Status> {
    try {
      return next();
    } catch (...) {
      const std::string what = DescribeCurrentException();
      log::Default().Error("ext_proc stream panic recovered",
                           {{"method", method}, {"panic", what}, {"stack", CurrentStack()}});
      return grpc::Status(grpc::StatusCode::INTERNAL, "recovered: " + what);
    }
  };
}

StreamGuard DisconnectGuard() {
  return [](std::string_view, const StreamStep& next) -> std::optional<grpc::Status> {
    std::optional<grpc::Status> result = next();
    // A step that continues (nullopt) or ends OK passes through untouched.
    if (!result || result->ok()) return result;
    const auto code = result->error_code();
    if (code == grpc::StatusCode::CANCELLED) {
      log::Default().Debug("ext_proc stream: client disconnected", {{"code", static_cast<int>(code)}});
      return grpc::Status::OK;
    }
    if (code == grpc::StatusCode::UNAVAILABLE &&
        result->error_message().find("transport is closing") != std::string::npos) {
      log::Default().Debug("ext_proc stream: transport closing", {{"code", static_cast<int>(code)}});
      return grpc::Status::OK;
    }
    return result;
  };
}

namespace {

// One guarded run: what every level of the chain needs. The continuation
// handed to a guard captures only a pointer to it and its own level, so it
// fits std::function's inline storage and a step allocates nothing here
// (it runs for every ext_proc message).
struct Chain {
  const std::vector<StreamGuard>& Guards;
  std::string_view Method;
  const StreamStep& Step;
};

std::optional<grpc::Status> RunFrom(const Chain& chain, size_t i) {
  // Past the last guard the step itself runs: with two guards, level 0 wraps level 1, which wraps
  // Step.
  if (i == chain.Guards.size()) return chain.Step();
  const Chain* c = &chain;
  return chain.Guards[i](chain.Method, [c, i]() { return RunFrom(*c, i + 1); });
}

}  // namespace

std::optional<grpc::Status> RunGuarded(const std::vector<StreamGuard>& guards, std::string_view method,
                                       const StreamStep& step) {
  // The temporary Chain outlives every continuation, since all of them finish before this full
  // expression ends.
  return RunFrom(Chain{guards, method, step}, 0);
}

}  // namespace gw::transport

#include "extproc/dispatcher.h"

#include <grpcpp/support/status.h>

namespace gw::extproc {

std::string_view phaseLabel(streamRole role) {
  switch (role) {
    case streamRole::downstream:
      return "downstream";
    case streamRole::upstream:
      return "upstream";
    case streamRole::unclassified:
      break;
  }
  return "unclassified";
}

const Error& ErrEndOfStream() {
  static const Error err("EOF");
  return err;
}

bool isStreamCanceled(const Error& err) {
  if (err.Is(ErrCanceled())) return true;
  const auto code = err.Code();
  return code && (*code == grpc::StatusCode::CANCELLED || *code == grpc::StatusCode::UNAVAILABLE);
}

dispatcher::dispatcher(std::shared_ptr<const Dependencies> deps_in)
    : deps(std::move(deps_in)), log(deps->logger), startedAt(std::chrono::steady_clock::now()) {}

Result<pb::ProcessingResponse> dispatcher::Handle(const pb::ProcessingRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  struct AddElapsed {
    std::chrono::steady_clock::time_point start;
    std::chrono::nanoseconds& total;
    ~AddElapsed() { total += std::chrono::steady_clock::now() - start; }
  } add_elapsed{start, handlerTime};

  pb::ProcessingResponse response;
  switch (request.request_case()) {
    case pb::ProcessingRequest::kRequestHeaders:
      response.mutable_request_headers();
      break;
    case pb::ProcessingRequest::kRequestBody:
      response.mutable_request_body();
      break;
    case pb::ProcessingRequest::kResponseHeaders:
      response.mutable_response_headers();
      break;
    case pb::ProcessingRequest::kResponseBody:
      response.mutable_response_body();
      break;
    default:
      deps->logger.Debug("unhandled processing request type, passing through");
      break;
  }
  return response;
}

void dispatcher::Finish(const Error& streamEnd) noexcept {
  if (finished) return;
  finished = true;
  terminationErr = streamEnd;
}

}  // namespace gw::extproc

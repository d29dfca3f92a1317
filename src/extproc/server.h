#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "envoy/service/ext_proc/v3/external_processor.grpc.pb.h"
#include "extproc/dispatcher.h"
#include "log/logger.h"
#include "metering/meter.h"
#include "transport/guards.h"

namespace gw::extproc {

// Counts failed streams. Absent metrics count nothing.
class StreamMetrics {
 public:
  virtual ~StreamMetrics() = default;
  virtual void StreamError(std::string_view phase, std::string_view kind) = 0;
};

// Server implements Envoy's ext_proc service. Each stream gets a fresh
// handler driven by a strict receive → handle → send loop; the stream's
// guards decide how failures and disconnects end it. The server record is
// read-only once built and serves any number of streams at once.
class Server : public pb::ExternalProcessor::CallbackService {
 public:
  using Option = std::function<void(Server&)>;

  Server(std::shared_ptr<metering::Meter> meter, log::Logger logger);

  grpc::ServerBidiReactor<pb::ProcessingRequest, pb::ProcessingResponse>* Process(
      grpc::CallbackServerContext* context) override;

  const log::Logger& logger() const { return logger_; }
  StreamMetrics* metrics() const { return metrics_.get(); }
  const std::vector<transport::StreamGuard>& guards() const { return guards_; }

  // Options.
  void setMetrics(std::shared_ptr<StreamMetrics> metrics) { metrics_ = std::move(metrics); }
  void setGuards(std::vector<transport::StreamGuard> guards) { guards_ = std::move(guards); }

 protected:
  // A new handler for one stream. Tests substitute their own.
  virtual std::unique_ptr<StreamHandler> newStreamHandler() const;

 private:
  std::shared_ptr<metering::Meter> meter_;
  log::Logger logger_;
  std::shared_ptr<StreamMetrics> metrics_;
  std::vector<transport::StreamGuard> guards_;
};

// WithMetrics counts stream failures on `metrics`.
Server::Option WithMetrics(std::shared_ptr<StreamMetrics> metrics);

// WithStreamGuards wraps every stream step in `guards`, outermost first.
Server::Option WithStreamGuards(std::vector<transport::StreamGuard> guards);

std::unique_ptr<Server> NewServer(std::shared_ptr<metering::Meter> meter, log::Logger logger,
                                  std::vector<Server::Option> options = {});

}  // namespace gw::extproc

#include "pipeline/classify.h"

#include "json/reader.h"
#include "pipeline/pipeline.h"
#include "pipeline/textscan.h"

namespace gw::pipeline {

const Error& ErrInvalidBody() {
  static const Error err("classify: invalid request body");
  return err;
}

const Error& ErrMissingModel() {
  static const Error err("classify: missing required field \"model\"");
  return err;
}

const Error& ErrPIIBlocked() {
  static const Error err("pii: request blocked by policy");
  return err;
}

const Error& ErrResponseWithheld() {
  static const Error err("pipeline: response withheld by policy");
  return err;
}

namespace {

// The checks on a request read.
Result<llm::ChatRequest> classified(Result<llm::ChatRequest> request) {
  if (!request.ok()) {
    // The shared value is what callers recognise; the reader's message says
    // what was wrong with this body.
    return Error::Wrapping(ErrInvalidBody().message() + ": " + request.error().message(), ErrInvalidBody());
  }
  if (request->Model.empty()) return ErrMissingModel();
  return request;
}

}  // namespace

Result<llm::ChatRequest> classifyRequest(std::string_view body) { return classified(llm::ReadChatRequest(body)); }

Result<llm::ChatRequest> classifyRequest(std::string_view body, json::TextNotes& notes) {
  return classified(json::DecodeNotingTexts<llm::ChatRequest>(body, requestTextFilter(), notes));
}

telemetry::ChatRequestMetadata chatMetadata(const llm::ChatRequest& request) {
  telemetry::ChatRequestMetadata meta;
  meta.Streaming = request.Stream;
  meta.Temperature = request.Temperature;
  if (request.MaxTokens > 0) meta.MaxTokens = request.MaxTokens;
  if (request.Messages.present()) {
    meta.MessageCount = static_cast<int64_t>(request.Messages.size());
    meta.Roles.reserve(request.Messages.size());
    for (const llm::Message& m : request.Messages) meta.Roles.push_back(m.Role);
  }
  // The canonical record does not tell an empty tool list from a missing
  // one, so only a non-empty list is counted.
  if (!request.Tools.empty()) {
    meta.ToolCount = static_cast<int64_t>(request.Tools.size());
    for (const llm::Tool& t : request.Tools) {
      if (!t.Function.Name.empty()) meta.ToolNames.push_back(t.Function.Name);
    }
  }
  meta.ToolChoice = llm::ToolChoiceLabel(request);
  return meta;
}

}  // namespace gw::pipeline

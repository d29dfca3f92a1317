#pragma once

#include <string_view>

#include "errors/error.h"
#include "json/notes.h"
#include "llm/chat.h"
#include "telemetry/tracer.h"

// Recognising a client's body as a canonical chat request, and the facts
// about it the trace records.

namespace gw::pipeline {

// Reads `body` as a canonical chat request that names a model. Fails with
// an error wrapping ErrInvalidBody ("classify: invalid request body: " and
// the reader's message) or with ErrMissingModel.
Result<llm::ChatRequest> classifyRequest(std::string_view body);

// classifyRequest, noting in `notes` the texts the request scan reads
// (requestTextFilter), in the same parse.
Result<llm::ChatRequest> classifyRequest(std::string_view body, json::TextNotes& notes);

// What the trace records about a request: shape, roles and tool names,
// never message text.
telemetry::ChatRequestMetadata chatMetadata(const llm::ChatRequest& request);

}  // namespace gw::pipeline

#pragma once

#include <functional>
#include <memory>

#include "llm/frame_buffer.h"
#include "pipeline/pii.h"
#include "providers/provider.h"

namespace gw::pipeline {

// Counts one find of a streamed response: the detection, and whether it
// blocked the choice. Called from many streams at once, so it must be safe
// for concurrent use.
using DetectionFunc = std::function<void(const Detection& detection, bool blocked)>;

// Unfinished canonical SSE bytes the redacting decoder keeps at most; past
// that the pending event is dropped whole and decoding resumes after it.
inline constexpr size_t kRedactFrameLimit = llm::kSSEBufferLimit;

// NewRedactingDecoder wraps the canonical stream that `inner` produces so
// that every generated text of every choice passes `engine` before it
// reaches the client: content, refusal, reasoning text
// ("reasoning_content", "reasoning") and each tool call's arguments, each
// held and scanned as a text of its own (per choice, and per tool-call
// index). A held text is kept as received and scanned whole with every
// delta; the engine names where it may be cut (PIIEngine::SafeReleaseLen),
// and only a prefix whose cut no find crosses is released, as the engine's
// output for it.
//
// For an engine of built-in detectors the cut is final: only the tail that
// could still grow into a find is held (the word being written, a run of
// address characters, of joined digits, a key), so prose leaves at the end
// of each word and, for any text (short of one run past the bound below),
// the client receives exactly the engine's output for the whole text
// however the deltas split it. With a custom
// pattern the cut lies at least HoldbackBytes() before the end: that holds
// for texts whose finds are each at most HoldbackBytes() long, and text
// that is no find yet may leave once it lies before the window, so a find
// longer than the window can be released in part before it is complete.
// A text holds at most 64 windows; past that all but its last window is
// released, redacted as it stands.
//
// A choice's finish reason is held with its text: text sent after it is
// joined to what came before, and the held rest of every text leaves with
// the finish reason, in one chunk per choice (ascending index), before
// "[DONE]" or at Flush. A blocking find in any text ends that choice at
// once with the finish reason "content_filter" (no held byte of it reaches
// the client) and suppresses everything the choice sends afterwards.
// Event data that is no chunk object is scanned as text and dropped when it
// blocks; a chunk without choices (an error event, a usage report) has every
// text scanned as a whole answer's are; a choice's log probabilities, which
// list the generated tokens, are replaced by null. The engine is fixed for the stream; `report`, when set, is told
// each (detector, action) once per stream. A null `engine` returns `inner`
// itself.
std::unique_ptr<providers::StreamDecoder> NewRedactingDecoder(std::unique_ptr<providers::StreamDecoder> inner,
                                                              std::shared_ptr<const PIIEngine> engine,
                                                              DetectionFunc report = nullptr);

}  // namespace gw::pipeline

// Exported free functions of the runtime.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vyruntime/export.h>
#include <vyruntime/types.h>

namespace ketrovan {

// Sets the level of every logger and the default for new ones, at once for all threads.
VY_API void setLogLevel(LogLevel level);

// The accelerator indices that can be opened: the card numbers that open, or,
// when VYRUNTIME_VISIBLE_DEVICES is on, the positions of that list whose card opens.
VY_API std::vector<int32_t> getAvailableDeviceNumbers();

// "v1.2.0".
VY_API std::string getVyRuntimeVersion();
// The source revision of the build: eight lowercase hexadecimal characters.
VY_API std::string getVyRuntimeGitVersion();
// The vendor and product texts of the built-in hardware description.
VY_API std::string getVyRuntimeVendor();
VY_API std::string getVyRuntimeProduct();

// Starts recording trace events into a new file at path (Chrome trace-event
// JSON); false when the file cannot be written. While recording, returns true
// and keeps the first file.
VY_API bool startTracingEvents(const char* path);
// Writes the recorded events, completes and closes the file.
VY_API void stopTracingEvents();

// The boxed text summary of the model file at path: its target hardware, the
// core modes and cores it supports, and per model variant the input and output
// shapes and data types and the table of layers. Needs no card. The empty
// string when the file cannot be read into descriptions, a malformed model
// description among them, or when the text cannot be made whole (no memory for
// it): the cause is logged, and no exception leaves.
VY_API std::string getModelSummary(const std::string& path);

}  // namespace ketrovan

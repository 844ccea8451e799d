#pragma once
// The hand-over from the desktop executable to its Qt-free headless sibling in the same folder.

#include <string_view>

namespace quillor {

inline constexpr const char* kHandoverVariable = "QUILLOR_PROGRAM"; // the program handing over
inline constexpr std::string_view kHeadlessProgram = "quillor-headless";

// Replaces the process with the headless sibling (same arguments); returns only when that is not
// possible, and the caller then serves headless itself.
void HandOverToHeadless(char** argv);

// The headless side: removes kHandoverVariable from the environment, so that programs it starts do
// not take it for their own hand-over.
void ForgetHandoverVariable();

} // namespace quillor

#pragma once
// Room for a large text that is about to be written front to back once (a request body of tens of
// megabytes). On 4 KiB pages its first touch costs a page fault per 4 KiB, more than the copying
// itself; asking for huge pages makes it one fault per 2 MiB where the system allows them.

#include <cstddef>
#include <string>

namespace quillor {

// Reserves at least size bytes in text; a reservation of megabytes asks for huge pages.
void reserveLarge(std::string& text, std::size_t size);

} // namespace quillor

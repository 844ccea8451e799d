/*
 * Keeps the argument texts and an argv-style array that points into them.
 */
#include "common/program_arguments.h"

namespace quillor {

TProgramArguments::TProgramArguments(int argc, char** argv)
    : m_values(Texts(argc, argv))
{
    // Only once m_values is complete: moving a short string would leave its pointer dangling.
    for (std::string& value : m_values) {
        m_pointers.push_back(value.data());
    }
    m_pointers.push_back(nullptr);
}

} // namespace quillor

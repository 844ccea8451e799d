/*
 * Copies the argc strings of argv unchanged, without the closing null.
 */
#include "common/program_arguments.h"

namespace quillor {

std::vector<std::string> TProgramArguments::Texts(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

} // namespace quillor

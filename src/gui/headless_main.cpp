// quillor-headless: the agent without the desktop libraries. The quillor executable hands the
// process over to it (exec) when it runs without a display or with --headless, so that a headless
// agent does not carry Qt's memory.

#include "app/agent.h"
#include "app/info_options.h"
#include "common/folders.h"
#include "common/program_arguments.h"
#include "gui/headless_handover.h"

#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv)
{
    quillor::TProgramArguments arguments(argc, argv);
    argc = arguments.Count();
    argv = arguments.Values();
    if (const auto answered = quillor::AnswerInfoOptions(argc, argv, "quillor-headless")) {
        return *answered;
    }
    // Started in quillor's place: that program's name, settings file and updates still count.
    if (const char* program = std::getenv(quillor::kHandoverVariable); program != nullptr) {
        std::error_code ec;
        const auto path = std::filesystem::canonical(program, ec);
        if (!ec && path.parent_path() == quillor::ExecutablePath().parent_path()) {
            quillor::SetExecutablePath(path);
        }
        quillor::ForgetHandoverVariable();
    }
    return quillor::RunAgent(argc, argv, {});
}

#include "app/data_code_page.h"

#include "app/log.h"
#include "common/text.h"

#include <cstdio>

namespace quillor {

std::string DataInCodePage(std::string_view text, const std::string& requestId)
{
    const std::string codePage = AnsiCodePage();
    TCodePageLoss loss;
    std::string bytes = Utf8ToAnsi(text, codePage, loss);
    if (loss.Count > 0) {
        char codePoint[16];
        std::snprintf(
            codePoint, sizeof codePoint, "U+%04X", static_cast<unsigned>(loss.FirstCodePoint));
        WriteLog(lkWarning,
            requestId + " переданные данные содержат символы, которых нет в кодовой странице "
                + codePage + ", они заменены на \"?\": первый из них " + codePoint + " (индекс "
                + std::to_string(loss.FirstIndex) + ", считая с 0), всего "
                + std::to_string(loss.Count));
    }
    return bytes;
}

} // namespace quillor

/*
 * The status code decides first, whatever the message says; only codes outside the switch have
 * their message searched for known English phrases.
 */
#include "pathloader/http_error_text.h"

#include "common/text.h"

namespace quillor {

std::string HttpErrorText(int code, const std::string& message, const THttpErrorWording& wording)
{
    switch (code) {
    case 400:
        return wording.BadRequest;
    case 401:
        return "Не авторизован";
    case 403:
        return "Запрещено";
    case 404:
        return "Ресурс не найден";
    case 407:
        return "Необходима авторизация прокси";
    case 408:
        return "Время ожидания истекло";
    case 500:
        return "Внутренняя ошибка сервера";
    case 502:
        return wording.BadGateway;
    case 503:
        return "Сервис недоступен";
    default:
        break;
    }
    // The search runs on a lower-cased copy, so the phrases below must stay in lower case, while
    // the fallback still returns the message as it came.
    const std::string lower = ToLowerUtf8(message);
    if (lower.find("a connection with the server could not be established") != std::string::npos) {
        return "Невозможно установить соединение с сервером";
    }
    // Without NamesReset a reset message falls through and is returned untranslated.
    if (wording.NamesReset
        && lower.find("the connection with the server was reset") != std::string::npos) {
        return "Соединение с сервером было сброшено";
    }
    return message;
}

} // namespace quillor

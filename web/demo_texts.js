// The demo page's texts in Russian and English. Keys name the element (data-text) or the message.

export const TEXTS = {
    ru: {
        title: "Quillor: проба подписи из веб-страницы",
        intro:
            "Эта страница обращается к агенту Quillor на этом компьютере через quillor.js. " +
            "Её адрес должен быть в allowedorigins файла quillor.ini.",
        agentHeading: "Агент",
        httpsPortLabel: "Порт HTTPS",
        httpPortLabel: "Порт HTTP",
        listButton: "Найти агент и показать сертификаты",
        checkCsButton: "Проверить CryptoService",
        signHeading: "Подпись",
        certificateLabel: "Сертификат",
        idCardOption: "ID-карта (через службу считывателя)",
        passwordLabel: "Пароль",
        textLabel: "Текст",
        signTextButton: "Подписать текст",
        filesLabel: "Файлы",
        signFilesButton: "Подписать файлы",
        filesHint: "Пакет файлов подписывают ключи CryptoService, Авест и ID-карта.",
        resultsHeading: "Подписи",
        download: "Скачать",
        textResult: "текст",
        found: "Агент найден: {url}. Сертификатов: {count}",
        noPasswordNeeded: "(пароль спросит криптопровайдер)",
        reading: "Чтение файлов: {percent} %",
        signing: "Подписание…",
        busy: "Запрос к агенту…",
        signedText: "Текст подписан",
        signedFiles: "Подписано файлов: {count}",
        csLive: "CryptoService отвечает: {message}",
        csDown: "CryptoService не отвечает: {message}",
        kind: { provider: "криптопровайдер", cryptoservice: "CryptoService", avest: "Авест", idcard: "ID-карта" },
        chooseCertificate: "Сначала выберите сертификат.",
        chooseFiles: "Выберите хотя бы один файл.",
        errors: {
            "agent-error": "Агент ответил ошибкой: {message}",
            "agent-not-running": "Агент Quillor не запущен на этом компьютере. Запустите его и повторите.",
            "connection-failed": "Соединение с агентом прервано во время запроса. Повторите операцию.",
            timeout: "Агент не ответил вовремя.",
            "local-network-blocked":
                "Браузер не дал странице обратиться к агенту на этом компьютере. " +
                "Разрешите сайту доступ к устройствам локальной сети в настройках сайта.",
            "origin-not-allowed":
                "Агент не принимает запросы с этого сайта ({origin}). " +
                "Попросите администратора разрешить его (allowedorigins).",
            "not-served": "Агент не выполнил запрос (идёт проверка обновлений). Повторите.",
            "too-large": "Запрос слишком велик для агента.",
            "bad-answer": "Непонятный ответ агента: {message}",
            "invalid-input": "Неверные данные: {message}",
            other: "Ошибка: {message}",
        },
    },
    en: {
        title: "Quillor: try signing from a web page",
        intro:
            "This page talks to the Quillor agent on this computer through quillor.js. " +
            "Its address must be listed in allowedorigins of quillor.ini.",
        agentHeading: "Agent",
        httpsPortLabel: "HTTPS port",
        httpPortLabel: "HTTP port",
        listButton: "Find the agent and list certificates",
        checkCsButton: "Check CryptoService",
        signHeading: "Signing",
        certificateLabel: "Certificate",
        idCardOption: "ID card (through the card-reader service)",
        passwordLabel: "Password",
        textLabel: "Text",
        signTextButton: "Sign the text",
        filesLabel: "Files",
        signFilesButton: "Sign the files",
        filesHint: "Batches of files are signed by CryptoService, Avest and ID-card keys.",
        resultsHeading: "Signatures",
        download: "Download",
        textResult: "text",
        found: "Agent found: {url}. Certificates: {count}",
        noPasswordNeeded: "(the provider asks for its password)",
        reading: "Reading files: {percent} %",
        signing: "Signing…",
        busy: "Asking the agent…",
        signedText: "The text is signed",
        signedFiles: "Files signed: {count}",
        csLive: "CryptoService answers: {message}",
        csDown: "CryptoService does not answer: {message}",
        kind: { provider: "crypto provider", cryptoservice: "CryptoService", avest: "Avest", idcard: "ID card" },
        chooseCertificate: "Choose a certificate first.",
        chooseFiles: "Choose at least one file.",
        errors: {
            "agent-error": "The agent answered with an error: {message}",
            "agent-not-running": "The Quillor agent is not running on this computer. Start it and try again.",
            "connection-failed": "The connection to the agent broke during the request. Try again.",
            timeout: "The agent did not answer in time.",
            "local-network-blocked":
                "The browser did not let this page reach the agent on this computer. " +
                "Allow the site to access devices on the local network in the site settings.",
            "origin-not-allowed":
                "The agent does not accept requests from this site ({origin}). " +
                "Ask the operator to allow it (allowedorigins).",
            "not-served": "The agent did not carry out the request (it is checking for updates). Try again.",
            "too-large": "The request is too large for the agent.",
            "bad-answer": "An answer the page cannot read: {message}",
            "invalid-input": "Invalid input: {message}",
            other: "Error: {message}",
        },
    },
};

/** The text with {name} replaced by the values. */
export function fill(text, values = {}) {
    return text.replace(/\{(\w+)\}/g, (whole, name) => (name in values ? String(values[name]) : whole));
}

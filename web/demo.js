// The demo page: lists the agent's certificates, signs a text or files, offers each signature as
// a .p7s file. Everything it asks of the agent goes through quillor.js.

import { DEFAULT_HTTP_PORT, DEFAULT_HTTPS_PORT, QuillorClient, QuillorError } from "./quillor.js";
import { TEXTS, fill } from "./demo_texts.js";

const $ = (id) => document.getElementById(id);
const query = new URLSearchParams(location.search);

let language = pickLanguage();
let status = null; // { key, values } of the last status line, kept for a change of language
let failure = null; // the last error shown
let client = null;
let certificates = [];
let choice = null; // the chosen certificate's id, ID_CARD, or null for the first in the list
const ID_CARD = {};

function pickLanguage() {
    const asked = query.get("lang");
    if (asked === "ru" || asked === "en") return asked;
    return (navigator.language || "ru").toLowerCase().startsWith("ru") ? "ru" : "en";
}

function texts() {
    return TEXTS[language];
}

function render() {
    const t = texts();
    document.documentElement.lang = language;
    document.title = t.title;
    for (const element of document.querySelectorAll("[data-text]")) {
        element.textContent = t[element.dataset.text];
    }
    $("lang-ru").setAttribute("aria-pressed", String(language === "ru"));
    $("lang-en").setAttribute("aria-pressed", String(language === "en"));
    fillCertificates();
    $("status").textContent = status ? fill(t[status.key], status.values) : "";
    $("error").textContent = failure ? errorText(failure) : "";
    for (const item of document.querySelectorAll("#results [data-kind]")) {
        item.textContent = t.kind[item.dataset.kind];
    }
    for (const link of document.querySelectorAll("#results a")) {
        link.textContent = t.download + " " + link.download;
    }
}

function errorText(error) {
    const t = texts().errors;
    if (error instanceof QuillorError) {
        const template = t[error.code] || t.other;
        return fill(template, { message: error.message, origin: error.origin || location.origin });
    }
    return fill(t.other, { message: error && error.message ? error.message : String(error) });
}

function showStatus(key, values) {
    status = key ? { key, values } : null;
    render();
}

function showError(error) {
    failure = error;
    status = null;
    render();
}

function agent() {
    const httpsPort = Number($("https-port").value) || DEFAULT_HTTPS_PORT;
    const httpPort = Number($("http-port").value) || DEFAULT_HTTP_PORT;
    if (!client || client.httpsPort !== httpsPort || client.httpPort !== httpPort) {
        client = new QuillorClient({ httpsPort, httpPort });
    }
    return client;
}

function fillCertificates() {
    const select = $("certificates");
    select.replaceChildren();
    for (const certificate of certificates) {
        const option = new Option(
            certificate.name + (certificate.needsPassword ? "" : " " + texts().noPasswordNeeded),
            certificate.id,
        );
        select.append(option);
    }
    const card = new Option(texts().idCardOption, "");
    card.dataset.idcard = "1";
    select.append(card);
    // The person's choice survives a new list and a change of language; else the first key.
    const keep = [...select.options].find((option) =>
        choice === ID_CARD ? option.dataset.idcard : option.value === choice,
    );
    (keep || select.options[0]).selected = true;
    updatePassword();
}

function chosenCertificate() {
    const option = $("certificates").selectedOptions[0];
    if (!option) return null;
    if (option.dataset.idcard) return { idCard: true };
    return certificates.find((c) => c.id === option.value) || null;
}

function updatePassword() {
    const certificate = chosenCertificate();
    $("password").disabled = !certificate || certificate.idCard || !certificate.needsPassword;
}

async function busy(action) {
    const buttons = document.querySelectorAll("fieldset button");
    buttons.forEach((button) => {
        button.disabled = true;
    });
    failure = null;
    showStatus("busy");
    try {
        await action();
    } catch (error) {
        showError(error);
    } finally {
        buttons.forEach((button) => {
            button.disabled = false;
        });
        $("progress").hidden = true;
    }
}

function addResult(name, signature) {
    const item = document.createElement("li");
    const url = URL.createObjectURL(new Blob([signature.der], { type: "application/pkcs7-signature" }));
    const link = document.createElement("a");
    link.href = url;
    link.download = name + ".p7s";
    const kind = document.createElement("span");
    kind.dataset.kind = signature.kind;
    const code = document.createElement("code");
    code.textContent = signature.base64.slice(0, 32) + "…";
    item.append(link, " · ", kind, " (" + signature.providerType + ") · ", code);
    $("results").prepend(item);
    render();
}

async function listCertificates() {
    const client = agent();
    certificates = await client.listCertificates();
    showStatus("found", { url: client.endpoint, count: certificates.length });
}

async function signText() {
    const certificate = chosenCertificate();
    if (!certificate) throw new Error(texts().chooseCertificate);
    const text = $("text").value;
    const signature = certificate.idCard
        ? await agent().signTextWithIdCard({ text })
        : await agent().signText({
              certificateId: certificate.id,
              password: $("password").value,
              text,
              timestamp: new Date(),
          });
    addResult(texts().textResult, signature);
    showStatus("signedText");
}

async function signFiles() {
    const certificate = chosenCertificate();
    if (!certificate) throw new Error(texts().chooseCertificate);
    const files = [...$("files").files];
    if (files.length === 0) throw new Error(texts().chooseFiles);
    const progress = $("progress");
    const onProgress = (event) => {
        progress.hidden = false;
        if (event.phase === "reading") {
            progress.value = event.loaded / event.total;
            showStatus("reading", { percent: Math.floor((100 * event.loaded) / event.total) });
        } else if (event.phase === "signing") {
            progress.removeAttribute("value");
            showStatus("signing");
        }
    };
    const signatures = certificate.idCard
        ? await agent().signFilesWithIdCard({ files, onProgress })
        : await agent().signFiles({
              certificateId: certificate.id,
              password: $("password").value,
              files,
              timestamp: new Date(),
              onProgress,
          });
    signatures.forEach((signature, i) => addResult(files[i].name, signature));
    showStatus("signedFiles", { count: signatures.length });
}

async function checkCryptoService() {
    const state = await agent().checkCryptoService();
    showStatus(state.live ? "csLive" : "csDown", { message: state.message });
}

$("https-port").value = query.get("https") || $("https-port").value;
$("http-port").value = query.get("http") || $("http-port").value;
$("lang-ru").addEventListener("click", () => {
    language = "ru";
    render();
});
$("lang-en").addEventListener("click", () => {
    language = "en";
    render();
});
$("certificates").addEventListener("change", () => {
    const option = $("certificates").selectedOptions[0];
    choice = option.dataset.idcard ? ID_CARD : option.value;
    updatePassword();
});
$("list-button").addEventListener("click", () => busy(listCertificates));
$("check-cs-button").addEventListener("click", () => busy(checkCryptoService));
$("sign-text-button").addEventListener("click", () => busy(signText));
$("sign-files-button").addEventListener("click", () => busy(signFiles));
render();

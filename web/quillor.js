// Quillor web client: talks to the signing agent on this computer from a web page.
//
//   import { QuillorClient } from "./quillor.js";
//   const agent = new QuillorClient();
//   const certificates = await agent.listCertificates();
//   const signature = await agent.signText({ certificateId: certificates[0].id, password, text });
//   signature.der   // Uint8Array: the detached CMS signature, ready to save as a .p7s file
//
// The agent listens on 127.0.0.1: HTTPS on 7756 and plain HTTP on 7755. Each command is a POST
// to "/NAME" whose form-encoded body holds NAME=value lines joined by "~a7d@"; the answer is JSON,
// or status 500 with a short Russian text. This module hides that wire format: it builds the
// bodies, splits and untags the answers into plain objects, and turns every failure into a
// QuillorError whose `code` says what went wrong. No dependencies; works in browsers and Node 20.

export const PARAM_SEPARATOR = "~a7d@";
export const LIST_SEPARATOR = "@!@!@!";
export const TAG_SEPARATOR = "!!!";
export const CRYPTOSERVICE_PROVIDER_TYPE = 99999;
export const ID_CARD_PROVIDER_TYPE = 424;
export const DEFAULT_HTTPS_PORT = 7756;
export const DEFAULT_HTTP_PORT = 7755;

const FORM_TYPE = "application/x-www-form-urlencoded; charset=UTF-8";
const DEFAULT_TIMEOUT_MS = 300000; // batches and CryptoService may take minutes
const READ_CHUNK = 3 * 1024 * 1024; // a multiple of 3: chunks encode to Base64 without padding

// ---- Errors --------------------------------------------------------------------------------

/** Every failure of this module; `code` is stable, `message` is English for developers. */
export class QuillorError extends Error {
    constructor(code, message, details = {}) {
        super(message);
        this.name = new.target.name;
        this.code = code;
        Object.assign(this, details);
    }
}

/** The agent answered 500: `operation` is its label, `reason` the lower-cased failure text. */
export class QuillorAgentError extends QuillorError {
    constructor(command, text) {
        const { operation, reason } = parseErrorText(text);
        super("agent-error", text, { command, operation, reason, status: 500 });
    }
}

/** Nothing answers on any of the agent's ports. */
export class QuillorNotRunningError extends QuillorError {
    constructor(urls) {
        super(
            "agent-not-running",
            "The Quillor agent is not running on this computer (no answer from " + urls.join(" or ") + ")",
            { urls },
        );
    }
}

/** The agent answered the probe, but this request's connection was refused or broken. */
export class QuillorConnectionError extends QuillorError {
    constructor(url, cause) {
        super(
            "connection-failed",
            "The connection to the agent at " + url + " was refused or broken during the request",
            { url, cause },
        );
    }
}

/** No answer within the time-out. */
export class QuillorTimeoutError extends QuillorError {
    constructor(url, timeout) {
        super("timeout", "The agent at " + url + " did not answer within " + timeout / 1000 + " s", { url, timeout });
    }
}

/** The browser refused to let this page reach the loopback interface (Local Network Access). */
export class QuillorLocalNetworkError extends QuillorError {
    constructor(urls) {
        super(
            "local-network-blocked",
            "The browser blocked this page's requests to the agent on this computer: allow this site " +
                "to access devices on the local network (loopback) in the site settings",
            { urls },
        );
    }
}

/** The agent refuses pages of this origin (setting allowedorigins of quillor.ini). */
export class QuillorOriginError extends QuillorError {
    constructor(url, origin) {
        super(
            "origin-not-allowed",
            "Origin not allowed: the agent at " +
                url +
                " refuses requests from " +
                (origin || "this page") +
                "; ask the operator to allow this site",
            { url, origin },
        );
    }
}

/** The agent answered 200 without a body: it did not serve the request (update check). */
export class QuillorNotServedError extends QuillorError {
    constructor(command) {
        super(
            "not-served",
            "The agent did not serve " + command + " (it may be checking for or installing an " + "update); try again",
            { command },
        );
    }
}

/** The request body is over the agent's size limit. */
export class QuillorTooLargeError extends QuillorError {
    constructor(command) {
        super("too-large", "The agent refused " + command + ": the request is too large", { command });
    }
}

/** An answer this client cannot read: unknown command, unexpected status or JSON. */
export class QuillorAnswerError extends QuillorError {
    constructor(command, message, status) {
        super("bad-answer", "Unexpected answer to " + command + ": " + message, { command, status });
    }
}

/** Arguments the agent could not carry (empty data, a separator inside a value, ...). */
export class QuillorInputError extends QuillorError {
    constructor(message) {
        super("invalid-input", message);
    }
}

// ---- Bodies --------------------------------------------------------------------------------

/** The body text of NAME=value lines; a value holding the line separator would be cut. */
export function buildParams(pairs) {
    const lines = [];
    for (const [name, value] of pairs) {
        const text = value === undefined || value === null ? "" : String(value);
        if (text.includes(PARAM_SEPARATOR)) {
            throw new QuillorInputError(name + ' must not contain "' + PARAM_SEPARATOR + '"');
        }
        lines.push(name + "=" + text);
    }
    return lines.join(PARAM_SEPARATOR);
}

const MS_PER_DAY = 86400000;
const EPOCH_1899 = Date.UTC(1899, 11, 30);

/** A Date as the agent's TIMESTAMP: days since 30.12.1899 in local time, decimal comma. */
export function formatTimestamp(date) {
    if (!(date instanceof Date) || Number.isNaN(date.getTime())) {
        throw new QuillorInputError("timestamp must be a valid Date");
    }
    // The local calendar fields read as UTC give the local date-time without DST jumps.
    const local = Date.UTC(
        date.getFullYear(),
        date.getMonth(),
        date.getDate(),
        date.getHours(),
        date.getMinutes(),
        date.getSeconds(),
        date.getMilliseconds(),
    );
    const days = (local - EPOCH_1899) / MS_PER_DAY;
    if (days < 1) {
        throw new QuillorInputError("timestamp must be after 31.12.1899");
    }
    return days.toFixed(10).replace(/0+$/, "").replace(/\.$/, "").replace(".", ",");
}

function timestampValue(timestamp) {
    return timestamp === undefined || timestamp === null ? "" : formatTimestamp(timestamp);
}

function requireText(name, value) {
    if (typeof value !== "string") {
        throw new QuillorInputError(name + " must be a string");
    }
    return value;
}

function requireItems(name, items) {
    if (!Array.isArray(items) || items.length === 0) {
        throw new QuillorInputError(name + " must be a non-empty array");
    }
    return items;
}

/** A list of texts as one STRING value; every item must be non-empty and not hold a separator. */
export function joinTexts(texts) {
    requireItems("texts", texts);
    texts.forEach((text, i) => {
        requireText("texts[" + i + "]", text);
        if (text === "") {
            throw new QuillorInputError("texts[" + i + "] is empty: the agent does not sign empty items");
        }
        if (text.includes(LIST_SEPARATOR)) {
            throw new QuillorInputError("texts[" + i + '] must not contain "' + LIST_SEPARATOR + '"');
        }
    });
    return texts.join(LIST_SEPARATOR);
}

// ---- Base64 --------------------------------------------------------------------------------

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const ENCODE = new Uint8Array(64).map((_, i) => ALPHABET.charCodeAt(i));
const DECODE = new Int16Array(256).fill(-1);
for (let i = 0; i < 64; ++i) {
    DECODE[ALPHABET.charCodeAt(i)] = i;
}

/** Standard Base64 (with padding, no line breaks) of the bytes, as ASCII bytes. */
export function base64EncodeBytes(bytes) {
    const out = new Uint8Array(Math.ceil(bytes.length / 3) * 4);
    let o = 0;
    let i = 0;
    for (; i + 2 < bytes.length; i += 3) {
        const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out[o++] = ENCODE[n >>> 18];
        out[o++] = ENCODE[(n >>> 12) & 63];
        out[o++] = ENCODE[(n >>> 6) & 63];
        out[o++] = ENCODE[n & 63];
    }
    const rest = bytes.length - i;
    if (rest > 0) {
        const n = (bytes[i] << 16) | (rest === 2 ? bytes[i + 1] << 8 : 0);
        out[o++] = ENCODE[n >>> 18];
        out[o++] = ENCODE[(n >>> 12) & 63];
        out[o++] = rest === 2 ? ENCODE[(n >>> 6) & 63] : 61;
        out[o++] = 61;
    }
    return out;
}

function latin1Text(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
        text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return text;
}

/** Standard Base64 text of the bytes. */
export function base64Encode(bytes) {
    return latin1Text(base64EncodeBytes(bytes));
}

/** The bytes of standard Base64 text; null when the text is not Base64. */
export function base64Decode(text) {
    if (typeof text !== "string" || text.length % 4 !== 0) {
        return null;
    }
    const padding = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
    const out = new Uint8Array((text.length / 4) * 3 - padding);
    let o = 0;
    for (let i = 0; i < text.length; i += 4) {
        const last = i + 4 === text.length;
        let n = 0;
        for (let k = 0; k < 4; ++k) {
            const c = text.charCodeAt(i + k);
            const v = c < 256 ? DECODE[c] : -1;
            if (v < 0) {
                if (!(last && c === 61 && k >= 4 - padding)) {
                    return null;
                }
            } else {
                if (last && k >= 4 - padding) {
                    return null;
                }
                n |= v << (18 - 6 * k);
            }
        }
        out[o++] = n >>> 16;
        if (o < out.length) out[o++] = (n >>> 8) & 255;
        if (o < out.length) out[o++] = n & 255;
    }
    return out;
}

// ---- Answers -------------------------------------------------------------------------------

/** "label (message)" of a 500 answer as its two parts. */
export function parseErrorText(text) {
    const open = text.indexOf(" (");
    if (open < 0 || !text.endsWith(")")) {
        return { operation: "", reason: text };
    }
    return { operation: text.slice(0, open), reason: text.slice(open + 2, -1) };
}

/** What made a signature: the card, CryptoService, the Avest provider or another provider. */
export function signatureKind(providerType, viaIdCard) {
    if (viaIdCard) return "idcard";
    if (providerType === CRYPTOSERVICE_PROVIDER_TYPE) return "cryptoservice";
    if (providerType >= 420 && providerType <= 424) return "avest";
    return "provider";
}

/**
 * One "TYPE!!!Base64" signature text as { kind, providerType, base64, der }, where base64 is the
 * Base64 of the DER bytes. A CryptoService signature (99999) carries the Base64 of CryptoService's
 * own Base64 text of the signature: it is decoded twice.
 */
export function parseSignature(text, { command = "signing", viaIdCard = false } = {}) {
    const tag = typeof text === "string" ? text.indexOf(TAG_SEPARATOR) : -1;
    const type = tag > 0 ? text.slice(0, tag) : "";
    if (!/^[0-9]+$/.test(type)) {
        throw new QuillorAnswerError(command, "a signature without its provider type tag");
    }
    const providerType = Number(type);
    let base64 = text.slice(tag + TAG_SEPARATOR.length);
    let der = base64Decode(base64);
    if (der !== null && providerType === CRYPTOSERVICE_PROVIDER_TYPE && !viaIdCard && der[0] !== 0x30) {
        base64 = latin1Text(der).replace(/[\r\n]/g, "");
        der = base64Decode(base64);
    }
    if (der === null || der.length === 0) {
        throw new QuillorAnswerError(command, "a signature that is not Base64");
    }
    return { kind: signatureKind(providerType, viaIdCard), providerType, base64, der };
}

/** A joined list of signature texts, checked against the number of items signed. */
export function parseSignatureList(text, expected, options = {}) {
    const command = options.command || "signing";
    if (typeof text !== "string" || text === "") {
        throw new QuillorAnswerError(command, "an empty signature list");
    }
    const items = text.split(LIST_SEPARATOR);
    if (expected !== undefined && items.length !== expected) {
        throw new QuillorAnswerError(command, items.length + " signatures for " + expected + " items");
    }
    return items.map((item) => parseSignature(item, options));
}

function member(object, name, type, command) {
    const value = object !== null && typeof object === "object" ? object[name] : undefined;
    if (typeof value !== type) {
        throw new QuillorAnswerError(command, "member " + name + " missing or not a " + type);
    }
    return value;
}

/** GETCERTS: [{ name, id, needsPassword }] in the agent's order. */
export function parseCertificateList(answer) {
    const list = answer !== null && typeof answer === "object" ? answer.CertificateList : undefined;
    if (!Array.isArray(list)) {
        throw new QuillorAnswerError("GETCERTS", "member CertificateList missing or not an array");
    }
    return list.map((item) => ({
        name: member(item, "CertificateName", "string", "GETCERTS"),
        id: member(item, "CertificateID", "string", "GETCERTS"),
        needsPassword: member(item, "IsNeedPassword", "boolean", "GETCERTS"),
    }));
}

function signatureInfo(answer, command) {
    const info = answer !== null && typeof answer === "object" ? answer.SignatureInfo : undefined;
    if (info === null || typeof info !== "object") {
        throw new QuillorAnswerError(command, "member SignatureInfo missing");
    }
    return info;
}

/** SIGNSTRING, SIGNSTRINGIDCARD: one signature. */
export function parseSignAnswer(answer, command, viaIdCard = false) {
    const text = member(signatureInfo(answer, command), "SignatureBase64", "string", command);
    return parseSignature(text, { command, viaIdCard });
}

/** The list commands: one signature per item, in item order. */
export function parseSignListAnswer(answer, command, expected, viaIdCard = false) {
    const text = member(signatureInfo(answer, command), "SignaturesBase64List", "string", command);
    return parseSignatureList(text, expected, { command, viaIdCard });
}

/** CHECKCRYPTOSERVICE: { live, message }; the state is the text "True" or "False". */
export function parseCryptoServiceAnswer(answer) {
    const state = member(answer, "CryptoServiceState", "string", "CHECKCRYPTOSERVICE");
    if (state !== "True" && state !== "False") {
        throw new QuillorAnswerError("CHECKCRYPTOSERVICE", "CryptoServiceState is " + JSON.stringify(state));
    }
    return { live: state === "True", message: member(answer, "CryptoServiceMessage", "string", "CHECKCRYPTOSERVICE") };
}

/** GENERATEKEYS: the certificate request (DER and Base64) and the two public keys. */
export function parseGenerateKeysAnswer(answer) {
    const command = "GENERATEKEYS";
    const requestBase64 = member(answer, "CertificateRequest", "string", command);
    const request = base64Decode(requestBase64);
    if (request === null) {
        throw new QuillorAnswerError(command, "CertificateRequest is not Base64");
    }
    return {
        certificateRequest: request,
        certificateRequestBase64: requestBase64,
        publicKeyForSign: member(answer, "PublicKeyForSign", "string", command),
        publicKeyForEncrypt: member(answer, "PublicKeyForEncrypt", "string", command),
    };
}

// ---- Files ---------------------------------------------------------------------------------

function isBlob(value) {
    return typeof Blob !== "undefined" && value instanceof Blob;
}

function asBytes(value) {
    if (value instanceof Uint8Array) return value;
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    return null;
}

function itemSize(item) {
    return isBlob(item) ? item.size : asBytes(item).length;
}

/** Checks the files (Blob, File or bytes) before anything is read. */
function checkFiles(files) {
    requireItems("files", files);
    files.forEach((file, i) => {
        if (!isBlob(file) && asBytes(file) === null) {
            throw new QuillorInputError("files[" + i + "] must be a File, Blob or bytes");
        }
        if (itemSize(file) === 0) {
            const name = file && typeof file.name === "string" ? " (" + file.name + ")" : "";
            throw new QuillorInputError("files[" + i + "]" + name + " is empty: the agent does not sign empty files");
        }
    });
}

/**
 * The files' Base64 texts joined by the list separator, as ASCII byte chunks (a large batch never
 * becomes one string). onProgress gets { phase: "reading", loaded, total, file } as bytes are read.
 */
export async function encodeFiles(files, { onProgress, signal } = {}) {
    checkFiles(files);
    const total = files.reduce((sum, file) => sum + itemSize(file), 0);
    const separator = new TextEncoder().encode(LIST_SEPARATOR);
    const parts = [];
    let loaded = 0;
    for (let i = 0; i < files.length; ++i) {
        if (i > 0) parts.push(separator);
        const file = files[i];
        const size = itemSize(file);
        for (let start = 0; start < size; start += READ_CHUNK) {
            signal?.throwIfAborted();
            const end = Math.min(size, start + READ_CHUNK);
            const bytes = isBlob(file)
                ? new Uint8Array(await file.slice(start, end).arrayBuffer())
                : asBytes(file).subarray(start, end);
            parts.push(base64EncodeBytes(bytes));
            loaded += end - start;
            onProgress?.({ phase: "reading", loaded, total, file: i });
        }
    }
    return parts;
}

// ---- Transport -----------------------------------------------------------------------------

/**
 * The client. Options: host ("127.0.0.1"), httpsPort (7756), httpPort (7755), schemes (["https",
 * "http"]: the order in which the agent is looked for), timeout (ms per request, 300000), and for
 * tests fetch and permissions (the Permissions API object).
 */
export class QuillorClient {
    constructor(options = {}) {
        this.host = options.host || "127.0.0.1";
        this.httpsPort = options.httpsPort || DEFAULT_HTTPS_PORT;
        this.httpPort = options.httpPort || DEFAULT_HTTP_PORT;
        this.schemes = options.schemes || ["https", "http"];
        this.timeout = options.timeout || DEFAULT_TIMEOUT_MS;
        this._fetch = options.fetch || ((...args) => globalThis.fetch(...args));
        this._permissions =
            options.permissions !== undefined
                ? options.permissions
                : typeof navigator !== "undefined"
                  ? navigator.permissions
                  : undefined;
        this._base = null;
    }

    /** The agent's address once found ("https://127.0.0.1:7756"), else null. */
    get endpoint() {
        return this._base;
    }

    /** The addresses tried, in order. */
    candidates() {
        return this.schemes.map(
            (scheme) => scheme + "://" + this.host + ":" + (scheme === "https" ? this.httpsPort : this.httpPort),
        );
    }

    /** Looks for the agent (HTTPS first, then HTTP) and remembers where it answered. */
    async findAgent({ signal } = {}) {
        const urls = this.candidates();
        for (const base of urls) {
            const verdict = await this._probe(base, signal);
            if (verdict === "found") {
                this._base = base;
                return { url: base, tls: base.startsWith("https:") };
            }
            if (verdict === "refused-origin") {
                throw new QuillorOriginError(base, pageOrigin());
            }
        }
        throw await this._nothingAnswered(urls);
    }

    // "found": the agent answered a readable request; "refused-origin": it answered, but not one
    // this page may read; "none": no connection.
    async _probe(base, signal) {
        // An unknown path: the agent answers 404 without touching a key.
        try {
            const response = await this._send(base + "/", "", { signal });
            return response.status === 403 ? "refused-origin" : "found";
        } catch (e) {
            if (!(e instanceof TypeError)) throw e;
        }
        // Unreadable: either nothing listens, or the agent answered without allowing this origin,
        // which an opaque request still tells apart.
        try {
            await this._send(base + "/", "", { signal, mode: "no-cors" });
            return "refused-origin";
        } catch (e) {
            if (!(e instanceof TypeError)) throw e;
            return "none";
        }
    }

    async _nothingAnswered(urls) {
        // After a refused loopback request Chromium reports the permission as denied.
        for (const name of ["loopback-network", "local-network-access"]) {
            try {
                const status = await this._permissions?.query({ name });
                if (status?.state === "denied") {
                    return new QuillorLocalNetworkError(urls);
                }
                if (status) break;
            } catch {
                // This browser does not know the permission name.
            }
        }
        return new QuillorNotRunningError(urls);
    }

    async _send(url, body, { signal, mode, timeout = this.timeout } = {}) {
        const controller = new AbortController();
        let timedOut = false;
        const timer = setTimeout(() => {
            timedOut = true;
            controller.abort();
        }, timeout);
        const forward = () => controller.abort(signal.reason);
        signal?.addEventListener("abort", forward, { once: true });
        try {
            signal?.throwIfAborted();
            const init = {
                method: "POST",
                headers: { "Content-Type": FORM_TYPE },
                body,
                signal: controller.signal,
                credentials: "omit",
                cache: "no-store",
            };
            if (mode) init.mode = mode;
            const response = await this._fetch(url, init);
            // The body is read under the same time-out.
            const text = mode === "no-cors" ? "" : await response.text();
            return { status: response.status, text };
        } catch (e) {
            if (timedOut) throw new QuillorTimeoutError(url, timeout);
            throw e;
        } finally {
            clearTimeout(timer);
            signal?.removeEventListener("abort", forward);
        }
    }

    /**
     * Sends one command and returns its JSON answer. Every failure is a QuillorError (or the
     * caller's own AbortError).
     */
    async command(name, body, { signal, timeout } = {}) {
        if (this._base === null) {
            await this.findAgent({ signal });
        }
        const url = this._base + "/" + name;
        let response;
        try {
            response = await this._send(url, body, { signal, timeout });
        } catch (e) {
            if (!(e instanceof TypeError)) throw e;
            // The request itself is not sent again (it may have been carried out): looking for
            // the agent tells a stopped agent from a connection that broke.
            this._base = null;
            await this.findAgent({ signal });
            throw new QuillorConnectionError(url, e);
        }
        return readAnswer(name, url, response);
    }

    async listCertificates(options = {}) {
        return parseCertificateList(await this.command("GETCERTS", "", options));
    }

    /** Signs a text with a certificate from listCertificates(); see README for the code page. */
    async signText({ certificateId, password = "", text, timestamp, ...options }) {
        requireText("text", text);
        if (text === "") throw new QuillorInputError("text is empty");
        const body = this._certificateBody(certificateId, password, text, timestamp);
        return parseSignAnswer(await this.command("SIGNSTRING", body, options), "SIGNSTRING");
    }

    /** Signs every text separately; one signature per text, in order. */
    async signTexts({ certificateId, password = "", texts, timestamp, ...options }) {
        const body = this._certificateBody(certificateId, password, joinTexts(texts), timestamp);
        const answer = await this.command("SIGNSTRINGARRAY", body, options);
        return parseSignListAnswer(answer, "SIGNSTRINGARRAY", texts.length);
    }

    /**
     * Signs files (File, Blob or bytes); they are read and Base64-encoded here. onProgress gets
     * { phase: "reading", loaded, total, file }, then { phase: "signing" }, then { phase: "done" }.
     */
    async signFiles({ certificateId, password = "", files, timestamp, onProgress, ...options }) {
        const head = this._certificateHead(certificateId, password);
        const tail = PARAM_SEPARATOR + buildParams([["TIMESTAMP", timestampValue(timestamp)]]);
        const parts = await encodeFiles(files, { onProgress, signal: options.signal });
        onProgress?.({ phase: "signing" });
        const body = new Blob([head + PARAM_SEPARATOR + "STRING=", ...parts, tail]);
        const answer = await this.command("SIGNFILEARRAY", body, options);
        const signatures = parseSignListAnswer(answer, "SIGNFILEARRAY", files.length);
        onProgress?.({ phase: "done" });
        return signatures;
    }

    async signTextWithIdCard({ text, ...options }) {
        requireText("text", text);
        if (text === "") throw new QuillorInputError("text is empty");
        const answer = await this.command("SIGNSTRINGIDCARD", buildParams([["STRING", text]]), options);
        return parseSignAnswer(answer, "SIGNSTRINGIDCARD", true);
    }

    async signTextsWithIdCard({ texts, ...options }) {
        const body = buildParams([["STRING", joinTexts(texts)]]);
        const answer = await this.command("SIGNSTRINGARRAYIDCARD", body, options);
        return parseSignListAnswer(answer, "SIGNSTRINGARRAYIDCARD", texts.length, true);
    }

    async signFilesWithIdCard({ files, onProgress, ...options }) {
        const parts = await encodeFiles(files, { onProgress, signal: options.signal });
        onProgress?.({ phase: "signing" });
        const answer = await this.command("SIGNFILEARRAYIDCARD", new Blob(["STRING=", ...parts]), options);
        const signatures = parseSignListAnswer(answer, "SIGNFILEARRAYIDCARD", files.length, true);
        onProgress?.({ phase: "done" });
        return signatures;
    }

    /** Whether CryptoService answers: { live, message }. */
    async checkCryptoService(options = {}) {
        return parseCryptoServiceAnswer(await this.command("CHECKCRYPTOSERVICE", "", options));
    }

    /** Imports an attribute certificate (bytes, Blob or Base64 text) into the Avest store. */
    async loadAttributeCertificate({ certificate, ...options }) {
        let text = certificate;
        if (isBlob(certificate)) {
            text = base64Encode(new Uint8Array(await certificate.arrayBuffer()));
        } else if (asBytes(certificate) !== null) {
            text = base64Encode(asBytes(certificate));
        }
        requireText("certificate", text);
        if (text === "") throw new QuillorInputError("certificate is empty");
        const answer = await this.command("LOADATTRCERTIFICATE", buildParams([["ATTRCERTIFICATE", text]]), options);
        if (answer === null || typeof answer !== "object" || Array.isArray(answer)) {
            throw new QuillorAnswerError("LOADATTRCERTIFICATE", "not a JSON object");
        }
    }

    /** Has CryptoService make a key pair and a certificate request from the subscriber data. */
    async generateKeys({ subscriberData, ...options }) {
        requireText("subscriberData", subscriberData);
        if (subscriberData === "") throw new QuillorInputError("subscriberData is empty");
        const answer = await this.command("GENERATEKEYS", buildParams([["STRING", subscriberData]]), options);
        return parseGenerateKeysAnswer(answer);
    }

    _certificateHead(certificateId, password) {
        requireText("certificateId", certificateId);
        if (certificateId === "") throw new QuillorInputError("certificateId is empty");
        requireText("password", password);
        return buildParams([
            ["IDCERT", certificateId],
            ["PASSWORD", password],
        ]);
    }

    _certificateBody(certificateId, password, data, timestamp) {
        return (
            this._certificateHead(certificateId, password) +
            PARAM_SEPARATOR +
            buildParams([
                ["STRING", data],
                ["TIMESTAMP", timestampValue(timestamp)],
            ])
        );
    }
}

function pageOrigin() {
    return typeof location !== "undefined" && location.origin !== "null" ? location.origin : undefined;
}

/** Turns one HTTP answer to a command into its JSON value or the matching error. */
export function readAnswer(command, url, { status, text }) {
    if (status === 200) {
        if (text === "") throw new QuillorNotServedError(command);
        try {
            return JSON.parse(text);
        } catch {
            throw new QuillorAnswerError(command, "not JSON", status);
        }
    }
    if (status === 500) throw new QuillorAgentError(command, text);
    if (status === 403) throw new QuillorOriginError(url, pageOrigin());
    if (status === 413) throw new QuillorTooLargeError(command);
    if (status === 404) throw new QuillorAnswerError(command, "the agent does not know this command", status);
    throw new QuillorAnswerError(command, "status " + status, status);
}

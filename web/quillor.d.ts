// Types of quillor.js, the web client of the Quillor signing agent.

export const PARAM_SEPARATOR: "~a7d@";
export const LIST_SEPARATOR: "@!@!@!";
export const TAG_SEPARATOR: "!!!";
export const CRYPTOSERVICE_PROVIDER_TYPE: 99999;
export const ID_CARD_PROVIDER_TYPE: 424;
export const DEFAULT_HTTPS_PORT: 7756;
export const DEFAULT_HTTP_PORT: 7755;

export type QuillorErrorCode =
    | "agent-error"
    | "agent-not-running"
    | "connection-failed"
    | "timeout"
    | "local-network-blocked"
    | "origin-not-allowed"
    | "not-served"
    | "too-large"
    | "bad-answer"
    | "invalid-input";

export class QuillorError extends Error {
    readonly code: QuillorErrorCode;
}
/** Status 500: the agent's own text, split into its operation label and the failure. */
export class QuillorAgentError extends QuillorError {
    readonly code: "agent-error";
    readonly command: string;
    /** "ошибка при выработке ЭЦП", "ошибка при поиске сертификатов", ... */
    readonly operation: string;
    /** The failure's message, lower-cased by the agent. */
    readonly reason: string;
    readonly status: 500;
}
export class QuillorNotRunningError extends QuillorError {
    readonly code: "agent-not-running";
    readonly urls: string[];
}
export class QuillorConnectionError extends QuillorError {
    readonly code: "connection-failed";
    readonly url: string;
    readonly cause: unknown;
}
export class QuillorTimeoutError extends QuillorError {
    readonly code: "timeout";
    readonly url: string;
    readonly timeout: number;
}
export class QuillorLocalNetworkError extends QuillorError {
    readonly code: "local-network-blocked";
    readonly urls: string[];
}
export class QuillorOriginError extends QuillorError {
    readonly code: "origin-not-allowed";
    readonly url: string;
    readonly origin: string | undefined;
}
export class QuillorNotServedError extends QuillorError {
    readonly code: "not-served";
    readonly command: string;
}
export class QuillorTooLargeError extends QuillorError {
    readonly code: "too-large";
    readonly command: string;
}
export class QuillorAnswerError extends QuillorError {
    readonly code: "bad-answer";
    readonly command: string;
    readonly status: number | undefined;
}
export class QuillorInputError extends QuillorError {
    readonly code: "invalid-input";
}

export interface Certificate {
    /** Display name (for a CryptoService key its container name). */
    name: string;
    /** The identifier to sign with (the container's fully qualified name). */
    id: string;
    /** False for Avest keys, whose provider asks for the password itself. */
    needsPassword: boolean;
}

export type SignatureKind = "provider" | "cryptoservice" | "avest" | "idcard";

export interface Signature {
    kind: SignatureKind;
    /** The provider type the agent tagged the signature with (99999 CryptoService, 424 ID card). */
    providerType: number;
    /** The detached CMS signature in Base64, without its tag. */
    base64: string;
    /** The same signature as DER bytes (a .p7s file). */
    der: Uint8Array;
}

export type FileProgress =
    { phase: "reading"; loaded: number; total: number; file: number } | { phase: "signing" } | { phase: "done" };

export type FileItem = Blob | ArrayBuffer | ArrayBufferView;

export interface CallOptions {
    /** Cancels the call (the error is then the signal's reason). */
    signal?: AbortSignal;
    /** Milliseconds for this call's request; default the client's. */
    timeout?: number;
}

export interface ContainerSignOptions extends CallOptions {
    certificateId: string;
    /** Empty when the key has none. */
    password?: string;
    /** Signing time; default the agent's clock. */
    timestamp?: Date;
}

export interface ClientOptions {
    host?: string;
    httpsPort?: number;
    httpPort?: number;
    /** The order in which the agent is looked for; default ["https", "http"]. */
    schemes?: Array<"https" | "http">;
    /** Milliseconds per request; default 300000. */
    timeout?: number;
    fetch?: typeof fetch;
    permissions?: Permissions | null;
}

export class QuillorClient {
    constructor(options?: ClientOptions);
    readonly host: string;
    readonly httpsPort: number;
    readonly httpPort: number;
    /** Where the agent answered ("https://127.0.0.1:7756"), or null before it was found. */
    readonly endpoint: string | null;
    candidates(): string[];
    findAgent(options?: { signal?: AbortSignal }): Promise<{ url: string; tls: boolean }>;
    /** Sends one command body and returns its JSON answer. */
    command(name: string, body: string | Blob, options?: CallOptions): Promise<unknown>;

    listCertificates(options?: CallOptions): Promise<Certificate[]>;
    signText(options: ContainerSignOptions & { text: string }): Promise<Signature>;
    signTexts(options: ContainerSignOptions & { texts: string[] }): Promise<Signature[]>;
    signFiles(
        options: ContainerSignOptions & {
            files: FileItem[];
            onProgress?: (progress: FileProgress) => void;
        },
    ): Promise<Signature[]>;
    signTextWithIdCard(options: CallOptions & { text: string }): Promise<Signature>;
    signTextsWithIdCard(options: CallOptions & { texts: string[] }): Promise<Signature[]>;
    signFilesWithIdCard(
        options: CallOptions & {
            files: FileItem[];
            onProgress?: (progress: FileProgress) => void;
        },
    ): Promise<Signature[]>;
    checkCryptoService(options?: CallOptions): Promise<{ live: boolean; message: string }>;
    loadAttributeCertificate(
        options: CallOptions & { certificate: Blob | ArrayBuffer | ArrayBufferView | string },
    ): Promise<void>;
    generateKeys(options: CallOptions & { subscriberData: string }): Promise<{
        certificateRequest: Uint8Array;
        certificateRequestBase64: string;
        publicKeyForSign: string;
        publicKeyForEncrypt: string;
    }>;
}

export function buildParams(pairs: Iterable<[string, unknown]>): string;
export function formatTimestamp(date: Date): string;
export function joinTexts(texts: string[]): string;
export function encodeFiles(
    files: FileItem[],
    options?: { onProgress?: (progress: FileProgress) => void; signal?: AbortSignal },
): Promise<Uint8Array[]>;
export function base64EncodeBytes(bytes: Uint8Array): Uint8Array;
export function base64Encode(bytes: Uint8Array): string;
export function base64Decode(text: string): Uint8Array | null;
export function parseErrorText(text: string): { operation: string; reason: string };
export function signatureKind(providerType: number, viaIdCard: boolean): SignatureKind;
export function parseSignature(text: string, options?: { command?: string; viaIdCard?: boolean }): Signature;
export function parseSignatureList(
    text: string,
    expected?: number,
    options?: { command?: string; viaIdCard?: boolean },
): Signature[];
export function parseCertificateList(answer: unknown): Certificate[];
export function parseSignAnswer(answer: unknown, command: string, viaIdCard?: boolean): Signature;
export function parseSignListAnswer(
    answer: unknown,
    command: string,
    expected?: number,
    viaIdCard?: boolean,
): Signature[];
export function parseCryptoServiceAnswer(answer: unknown): { live: boolean; message: string };
export function parseGenerateKeysAnswer(answer: unknown): {
    certificateRequest: Uint8Array;
    certificateRequestBase64: string;
    publicKeyForSign: string;
    publicKeyForEncrypt: string;
};
export function readAnswer(command: string, url: string, answer: { status: number; text: string }): unknown;

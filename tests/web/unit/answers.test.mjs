// What the client makes of the agent's answers: signatures untagged and split, the JSON shapes
// checked, and each HTTP status turned into its own error.

import assert from "node:assert/strict";
import { test } from "node:test";

import {
    QuillorAgentError,
    parseCertificateList,
    parseCryptoServiceAnswer,
    parseGenerateKeysAnswer,
    parseSignAnswer,
    parseSignListAnswer,
    parseSignature,
    readAnswer,
} from "../../../web/quillor.js";

const DER = new Uint8Array([0x30, 3, 2, 1, 5]);
const B64 = Buffer.from(DER).toString("base64"); // "MAMCAQU="
const twice = (text) => Buffer.from(text).toString("base64");

test("a signature text becomes its kind, provider type, Base64 and DER", () => {
    const cases = [
        ["80!!!" + B64, false, "provider", 80],
        ["420!!!" + B64, false, "avest", 420],
        ["424!!!" + B64, false, "avest", 424],
        ["424!!!" + B64, true, "idcard", 424],
        // CryptoService's own Base64 text of the signature, Base64-encoded once more.
        ["99999!!!" + twice(B64), false, "cryptoservice", 99999],
        ["99999!!!" + twice(B64.slice(0, 4) + "\r\n" + B64.slice(4)), false, "cryptoservice", 99999],
        // A CryptoService signature sent as plain DER Base64 is taken as it is.
        ["99999!!!" + B64, false, "cryptoservice", 99999],
    ];
    for (const [text, viaIdCard, kind, providerType] of cases) {
        const signature = parseSignature(text, { viaIdCard });
        assert.deepEqual(signature, { kind, providerType, base64: B64, der: DER }, text);
    }
    for (const bad of [
        "AQID",
        "!!!AQID",
        "8a!!!AQID",
        "80!!!",
        "80!!!AQ!D",
        "80!!AQID",
        "-1!!!AQID",
        "99999!!!" + twice("MA!="),
        "99999!!!AQID",
    ]) {
        assert.throws(() => parseSignature(bad), { code: "bad-answer" }, bad);
    }
});

test("a signature list has one signature per item, in order", () => {
    const answer = { SignatureInfo: { SignaturesBase64List: "80!!!AQID@!@!@!80!!!BAUG" } };
    const signatures = parseSignListAnswer(answer, "SIGNFILEARRAY", 2);
    assert.deepEqual(
        signatures.map((s) => [...s.der]),
        [
            [1, 2, 3],
            [4, 5, 6],
        ],
    );
    assert.throws(() => parseSignListAnswer(answer, "SIGNFILEARRAY", 3), /2 signatures for 3 items/);
    const trailing = { SignatureInfo: { SignaturesBase64List: "80!!!AQID@!@!@!" } };
    assert.throws(() => parseSignListAnswer(trailing, "SIGNSTRINGARRAY", 2), { code: "bad-answer" });
    // A single-signature answer is not a list answer, and the other way round.
    assert.throws(() => parseSignListAnswer({ SignatureInfo: { SignatureBase64: "80!!!AQID" } }, "X", 1), {
        code: "bad-answer",
    });
    assert.throws(() => parseSignAnswer({ SignatureInfo: { SignaturesBase64List: "80!!!AQID" } }, "X"), {
        code: "bad-answer",
    });
    assert.equal(
        parseSignAnswer({ SignatureInfo: { SignatureBase64: "424!!!AQID" } }, "SIGNSTRINGIDCARD", true).kind,
        "idcard",
    );
});

test("the certificate list keeps the agent's order and checks every member", () => {
    const answer = JSON.parse(
        '{"CertificateList":[{"CertificateName":"Иванов","CertificateID":"\\\\\\\\.\\\\P\\\\a",' +
            '"IsNeedPassword":true},{"CertificateName":"Авест","CertificateID":"b","IsNeedPassword":false}]}',
    );
    assert.deepEqual(parseCertificateList(answer), [
        { name: "Иванов", id: "\\\\.\\P\\a", needsPassword: true },
        { name: "Авест", id: "b", needsPassword: false },
    ]);
    assert.deepEqual(parseCertificateList({ CertificateList: [] }), []);
    for (const bad of [
        {},
        { CertificateList: {} },
        { CertificateList: [{ CertificateName: "x", CertificateID: "y" }] },
        { CertificateList: [{ CertificateName: "x", CertificateID: "y", IsNeedPassword: "true" }] },
        null,
    ]) {
        assert.throws(() => parseCertificateList(bad), { code: "bad-answer" });
    }
});

test("CryptoService's state is the text True or False, never a JSON Boolean", () => {
    assert.deepEqual(parseCryptoServiceAnswer({ CryptoServiceState: "True", CryptoServiceMessage: "ok" }), {
        live: true,
        message: "ok",
    });
    assert.deepEqual(parseCryptoServiceAnswer({ CryptoServiceState: "False", CryptoServiceMessage: "нет" }), {
        live: false,
        message: "нет",
    });
    for (const state of [true, "true", "", undefined]) {
        assert.throws(() => parseCryptoServiceAnswer({ CryptoServiceState: state, CryptoServiceMessage: "" }), {
            code: "bad-answer",
        });
    }
});

test("GENERATEKEYS gives the request as DER and Base64 with both public keys", () => {
    const keys = parseGenerateKeysAnswer({
        CertificateRequest: "MAA=",
        PublicKeyForSign: "S",
        PublicKeyForEncrypt: "E",
    });
    assert.deepEqual(keys, {
        certificateRequest: new Uint8Array([0x30, 0]),
        certificateRequestBase64: "MAA=",
        publicKeyForSign: "S",
        publicKeyForEncrypt: "E",
    });
    assert.throws(
        () => parseGenerateKeysAnswer({ CertificateRequest: "M", PublicKeyForSign: "", PublicKeyForEncrypt: "" }),
        { code: "bad-answer" },
    );
});

test("each status of an answer becomes its own result or error", () => {
    const url = "https://127.0.0.1:7756/SIGNSTRING";
    assert.deepEqual(readAnswer("SIGNSTRING", url, { status: 200, text: '{"a":1}' }), { a: 1 });
    const cases = [
        [{ status: 200, text: "" }, "not-served"],
        [{ status: 200, text: "<html>" }, "bad-answer"],
        [{ status: 403, text: "" }, "origin-not-allowed"],
        [{ status: 404, text: "" }, "bad-answer"],
        [{ status: 413, text: "" }, "too-large"],
        [{ status: 502, text: "" }, "bad-answer"],
        [{ status: 500, text: "ошибка при выработке ЭЦП (x)" }, "agent-error"],
    ];
    for (const [answer, code] of cases) {
        assert.throws(() => readAnswer("SIGNSTRING", url, answer), { code }, JSON.stringify(answer));
    }
});

test("a 500 answer keeps the agent's text and splits off its operation label", () => {
    const text =
        'ошибка при выработке ЭЦП (не удалось найти сертификат "\\\\.\\p\\k (2)". \r\nесли у вас есть носитель)';
    const error = new QuillorAgentError("SIGNSTRING", text);
    assert.equal(error.message, text);
    assert.equal(error.operation, "ошибка при выработке ЭЦП");
    assert.equal(error.reason, 'не удалось найти сертификат "\\\\.\\p\\k (2)". \r\nесли у вас есть носитель');
    assert.equal(error.code, "agent-error");
    assert.ok(error instanceof Error);
    // A text without the label's form is kept whole as the reason.
    assert.deepEqual(
        [new QuillorAgentError("X", "oops").operation, new QuillorAgentError("X", "oops").reason],
        ["", "oops"],
    );
});

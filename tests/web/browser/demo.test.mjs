// The demo page in Debian's chromium, headless, against the real headless agent: a software key
// with a password and a key of the CryptoService simulator. The page comes from its own web server
// (another origin, listed in allowedorigins); every signature it offers for download is checked
// with openssl.
//
// Environment: QUILLOR_PLAYWRIGHT_DIR (a folder where tests/web/package.json was installed),
// QUILLOR_HEADLESS and QUILLOR_KEYS (see agent_fixture.py), CHROMIUM [/usr/bin/chromium].

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { delimiter, dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { TEXTS, fill } from "../../../web/demo_texts.js";
import { launchChromium } from "../chromium.mjs";

const HERE = dirname(fileURLToPath(import.meta.url));
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const playwrightDir = process.env.QUILLOR_PLAYWRIGHT_DIR;
assert.ok(playwrightDir, "QUILLOR_PLAYWRIGHT_DIR must name the folder where playwright-core is installed");
const onPath = (name) => (process.env.PATH || "").split(delimiter).some((folder) => existsSync(join(folder, name)));
for (const [found, program, what] of [
    [existsSync(CHROMIUM), CHROMIUM, "chromium"],
    [onPath("certutil"), "certutil", "libnss3-tools"],
]) {
    assert.ok(found, `${program} is missing: scripts/install-deps installs ${what} (or run ctest -LE web_browser)`);
}
const { chromium } = createRequire(join(playwrightDir, "package.json"))("playwright-core");

let world; // what agent_fixture.py printed
let fixture; // its process
let fixtureLines; // its further output lines
let work; // this test's own temporary folder
let trusted; // a browser that trusts the agent's test CA
const browsers = [];

// ---- The world ------------------------------------------------------------------------------

function startFixture() {
    fixture = spawn(process.env.QUILLOR_PYTHON || "python3", [join(HERE, "..", "agent_fixture.py")], {
        stdio: ["pipe", "pipe", "inherit"],
    });
    const lines = createInterface({ input: fixture.stdout });
    const queue = [];
    const waiting = [];
    let ended = null;
    lines.on("line", (line) => (waiting.length ? waiting.shift().resolve(line) : queue.push(line)));
    fixture.once("exit", (code) => {
        ended = new Error("agent_fixture.py ended with " + code);
        waiting.splice(0).forEach((reader) => reader.reject(ended));
    });
    fixtureLines = () =>
        new Promise((resolve, reject) => {
            if (queue.length) resolve(queue.shift());
            else if (ended) reject(ended);
            else waiting.push({ resolve, reject });
        });
    return fixtureLines().then((line) => JSON.parse(line));
}

async function stopAgent() {
    fixture.stdin.write("stop-agent\n");
    assert.deepEqual(JSON.parse(await fixtureLines()), { stopped: true });
}

/** A throwaway profile and HOME; trustCa puts the agent's test CA into that HOME's NSS database. */
async function launch({ trustCa = false, args = [] } = {}) {
    const home = mkdtempSync(join(work, "home-"));
    if (trustCa) {
        const db = join(home, ".pki", "nssdb");
        mkdirSync(db, { recursive: true });
        execFileSync("certutil", ["-N", "-d", "sql:" + db, "--empty-password"]);
        execFileSync("certutil", ["-A", "-d", "sql:" + db, "-n", "Quillor test CA", "-t", "C,,", "-i", world.tlsCa]);
    }
    const context = await launchChromium(chromium, mkdtempSync(join(work, "profile-")), {
        acceptDownloads: true,
        env: { ...process.env, HOME: home },
        args,
    });
    browsers.push(context);
    return context;
}

async function openDemo(context, { origin = world.demoOrigin, lang = "ru" } = {}) {
    const page = context.pages()[0] || (await context.newPage());
    const url = `${origin}/demo.html?https=${world.httpsPort}&http=${world.httpPort}&lang=${lang}`;
    await page.goto(url);
    return page;
}

function errorMessage(lang, code, values = {}) {
    return fill(TEXTS[lang].errors[code], values);
}

/** Clicks the button and waits until the page is idle again; returns [status, error] texts. */
async function press(page, id) {
    await page.click("#" + id);
    await page.waitForFunction(
        () =>
            document.querySelector("#list-button").disabled === false &&
            !document.querySelector("#progress").checkVisibility(),
    );
    return [await page.textContent("#status"), await page.textContent("#error")];
}

async function download(page, name) {
    const [file] = await Promise.all([page.waitForEvent("download"), page.click(`#results a[download="${name}"]`)]);
    const path = join(work, "downloads", name);
    await file.saveAs(path);
    return path;
}

function cmsVerify(signaturePath, content, caFile) {
    const contentPath = signaturePath + ".content";
    writeFileSync(contentPath, content);
    execFileSync(
        "openssl",
        [
            "cms",
            "-verify",
            "-binary",
            "-inform",
            "DER",
            "-in",
            signaturePath,
            "-content",
            contentPath,
            "-CAfile",
            caFile,
            "-purpose",
            "any",
            "-out",
            "/dev/null",
        ],
        { stdio: "pipe" },
    );
}

function windows1251(text) {
    return execFileSync("iconv", ["-f", "UTF-8", "-t", "CP1251"], { input: text });
}

before(async () => {
    work = mkdtempSync(join(tmpdir(), "quillor-browser-"));
    mkdirSync(join(work, "downloads"));
    world = await startFixture();
    trusted = await launch({ trustCa: true });
});

after(async () => {
    for (const context of browsers) {
        await context.close().catch(() => {});
    }
    if (fixture) {
        if (fixture.exitCode === null) {
            fixture.stdin.end("quit\n");
            await new Promise((resolve) => fixture.once("exit", resolve));
        }
        // A failure while stopping (a sanitizer report from the agent among them) fails the test.
        assert.equal(fixture.exitCode, 0, "agent_fixture.py failed");
    }
    rmSync(work, { recursive: true, force: true });
});

// ---- The tests ------------------------------------------------------------------------------

test("the demo speaks Russian and English", async () => {
    const page = await openDemo(trusted);
    for (const lang of ["ru", "en", "ru"]) {
        await page.click("#lang-" + lang);
        assert.equal(await page.textContent("h1"), TEXTS[lang].title);
        assert.equal(await page.textContent("#list-button"), TEXTS[lang].listButton);
        assert.equal(await page.getAttribute("html", "lang"), lang);
    }
});

test("a trusting browser lists the certificates over HTTPS and signs a text and two files", async () => {
    const page = await openDemo(trusted);
    const [status, error] = await press(page, "list-button");
    assert.equal(error, "");
    assert.equal(status, fill(TEXTS.ru.found, { url: `https://127.0.0.1:${world.httpsPort}`, count: 2 }));
    const options = await page.$$eval("#certificates option", (list) => list.map((o) => o.value));
    assert.deepEqual(options, [world.softwareId, world.cryptoServiceId, ""]); // the last is the ID card

    // A text with the software key.
    const text = "Платёжное поручение № 17 — 100 BYN";
    await page.selectOption("#certificates", world.softwareId);
    await page.fill("#password", world.softwarePassword);
    await page.fill("#text", text);
    const [textStatus, textError] = await press(page, "sign-text-button");
    assert.equal(textError, "");
    assert.equal(textStatus, TEXTS.ru.signedText);
    const textSignature = await download(page, TEXTS.ru.textResult + ".p7s");
    // The agent signs the text's bytes in its 8-bit code page (windows-1251).
    cmsVerify(textSignature, windows1251(text), world.softwareCert);
    assert.throws(() => cmsVerify(textSignature, Buffer.from(text), world.softwareCert));

    // Two files with the CryptoService key: the batch command.
    const files = [
        { name: "договор.txt", mimeType: "text/plain", buffer: Buffer.from("Договор поставки\n") },
        { name: "scan.bin", mimeType: "application/octet-stream", buffer: randomBytes(300 * 1024) },
    ];
    await page.selectOption("#certificates", world.cryptoServiceId);
    await page.fill("#password", world.cryptoServicePassword);
    await page.setInputFiles("#files", files);
    const [filesStatus, filesError] = await press(page, "sign-files-button");
    assert.equal(filesError, "");
    assert.equal(filesStatus, fill(TEXTS.ru.signedFiles, { count: 2 }));
    for (const file of files) {
        const signature = await download(page, file.name + ".p7s");
        cmsVerify(signature, file.buffer, world.cryptoServiceCa);
        assert.equal(readFileSync(signature)[0], 0x30); // DER, not Base64 text
    }
    assert.equal(await page.locator("#results [data-kind=cryptoservice]").count(), 2);
    assert.equal(await page.locator("#results [data-kind=provider]").count(), 1);
});

test("a wrong password shows the agent's own error text", async () => {
    const page = await openDemo(trusted, { lang: "en" });
    await press(page, "list-button");
    await page.selectOption("#certificates", world.softwareId);
    await page.fill("#password", "not the password");
    await page.fill("#text", "text");
    const [, error] = await press(page, "sign-text-button");
    assert.equal(error, errorMessage("en", "agent-error", { message: "ошибка при выработке ЭЦП (неверный pin-код.)" }));
    assert.equal(await page.locator("#results li").count(), 0);
});

test("a browser without the test CA falls back to HTTP; another origin is refused", async () => {
    const context = await launch();
    const page = await openDemo(context);
    const [status] = await press(page, "list-button");
    assert.equal(status, fill(TEXTS.ru.found, { url: `http://127.0.0.1:${world.httpPort}`, count: 2 }));

    // localhost is another origin than 127.0.0.1, and it is not in allowedorigins.
    const origin = `http://localhost:${world.demoPort}`;
    const refused = await openDemo(context, { origin, lang: "en" });
    const [, error] = await press(refused, "list-button");
    assert.equal(error, errorMessage("en", "origin-not-allowed", { origin }));
});

test("a page in the public address space is blocked from loopback until the person allows it", async () => {
    // Chromium treats the demo's own server as a public site: its requests to 127.0.0.1 need the
    // local network permission, which a headless browser cannot ask for.
    const context = await launch({ args: [`--ip-address-space-overrides=127.0.0.1:${world.demoPort}=public`] });
    const page = await openDemo(context, { lang: "en" });
    const [, error] = await press(page, "list-button");
    assert.equal(error, errorMessage("en", "local-network-blocked"));
    assert.equal(
        await page.evaluate(async () => (await navigator.permissions.query({ name: "loopback-network" })).state),
        "denied",
    );

    const cdp = await context.newCDPSession(page);
    await cdp.send("Browser.setPermission", {
        permission: { name: "loopback-network" },
        setting: "granted",
        origin: world.demoOrigin,
    });
    await page.reload();
    const [status, allowedError] = await press(page, "list-button");
    assert.equal(allowedError, "");
    assert.equal(status, fill(TEXTS.en.found, { url: `http://127.0.0.1:${world.httpPort}`, count: 2 }));
});

test("with the agent stopped the page says that the agent is not running", async () => {
    const page = await openDemo(trusted);
    await press(page, "list-button");
    await stopAgent();
    // The page had found the agent: the next command finds it gone.
    await page.fill("#password", world.softwarePassword);
    await page.fill("#text", "text");
    const [, error] = await press(page, "sign-text-button");
    assert.equal(error, errorMessage("ru", "agent-not-running"));
    await page.click("#lang-en");
    assert.equal(await page.textContent("#error"), errorMessage("en", "agent-not-running"));
    // A fresh page does not find it either.
    const fresh = await openDemo(trusted, { lang: "en" });
    const [, freshError] = await press(fresh, "list-button");
    assert.equal(freshError, errorMessage("en", "agent-not-running"));
});

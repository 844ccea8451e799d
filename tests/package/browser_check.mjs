// Opens the package test's page in Debian's chromium, headless and without any switch about
// certificate errors, with the HOME of the user whose NSS database `quillor-keys trust` changed,
// runs its check and prints one JSON line: the page's result and the requests that failed.
//
// Environment: QUILLOR_PLAYWRIGHT_DIR, PAGE_URL, PASSWORD, TEXT, PROFILE (a folder for the
// browser profile), CHROMIUM [/usr/bin/chromium].
import { createRequire } from "node:module";
import { join } from "node:path";

import { launchChromium } from "../web/chromium.mjs";

const { chromium } = createRequire(join(process.env.QUILLOR_PLAYWRIGHT_DIR, "package.json"))("playwright-core");

const context = await launchChromium(chromium, process.env.PROFILE);
try {
    const page = context.pages()[0] || (await context.newPage());
    const failed = [];
    page.on("requestfailed", (request) =>
        failed.push({ url: request.url(), error: request.failure()?.errorText || "" }),
    );
    await page.goto(process.env.PAGE_URL);
    await page.waitForFunction(() => typeof window.runCheck === "function");
    const result = await page.evaluate(
        ([password, text]) => window.runCheck(password, text),
        [process.env.PASSWORD, process.env.TEXT],
    );
    console.log(JSON.stringify({ result, failed }));
} finally {
    await context.close();
}

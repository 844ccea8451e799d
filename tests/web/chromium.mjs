// Debian's chromium, headless, in a persistent profile, as the browser tests and the package test
// start it: the switches every test browser gets (no sandbox, GPU, QUIC, first-run page or
// background traffic of its own) and the caller's options and further switches. chromium is
// playwright-core's browser type, loaded by the caller from where it was installed.
//
// Environment: CHROMIUM [/usr/bin/chromium].
export async function launchChromium(chromium, profile, { args = [], ...options } = {}) {
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
        headless: true,
        ...options,
        args: [
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            ...args,
        ],
    });
    // The machine may be busy with other tests (and the agent slow under a sanitizer).
    context.setDefaultTimeout(120000);
    return context;
}

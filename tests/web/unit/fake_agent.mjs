// A stand-in for fetch that records what the client sends and answers as a handler says.

export const networkError = () => new TypeError("Failed to fetch");

/**
 * handler(call) returns { status, body } for an answer, or throws (a TypeError is a network
 * failure); "hang" never answers until the request is aborted.
 */
export function fakeFetch(handler) {
    const calls = [];
    const fetch = async (url, init) => {
        const body = typeof init.body === "string" ? init.body : await init.body.text();
        const call = { url, init, body, mode: init.mode || "cors" };
        calls.push(call);
        const answer = await handler(call);
        if (answer === "hang") {
            await new Promise((resolve, reject) => {
                init.signal.addEventListener("abort", () => reject(init.signal.reason), { once: true });
            });
        }
        return new Response(answer.body ?? "", { status: answer.status });
    };
    return { fetch, calls };
}

/** A Permissions object whose query answers state for every name. */
export function permissions(state) {
    return { query: async () => ({ state }) };
}

#pragma once
// The per-user single-instance guard "QuillorZarvel", held for the life of the process: a lock
// file in the user's private runtime folder on Linux, the named mutex on Windows.

namespace quillor {

// Takes the guard; false when another instance of this user holds it. Taken once, it is never
// given back: the process ends with it.
bool AcquireInstanceGuard();

} // namespace quillor

// Paths and texts of the browser host: turning request paths into files of
// the web folder (never outside it), and the small encoders the host needs.
#pragma once

#include <string>

// Normalises the path of a request below the web folder ("file/../x" is
// refused, "./a//b" gives "a/b"). False for "..", a backslash or a NUL byte.
bool NormaliseWebPath(const std::string& path, std::string* out);

// The file that a normalised path names inside root, with every symbolic link
// resolved; false when it would lie outside root. The file need not exist.
bool ResolveInsideRoot(const std::string& root, const std::string& relative, std::string* out);

// The relative path of a file:// URL or local path inside root; false when outside.
bool RelativePathInsideRoot(const std::string& root, const std::string& urlOrPath, std::string* relative);

// Decodes %XX escapes (a malformed escape stays as it is).
std::string PercentDecode(const std::string& text);

// Percent-encodes every byte of a path that is not unreserved, keeping '/'.
std::string PercentEncodePath(const std::string& path);

// The media type of a file by its extension.
const char* ContentTypeFor(const std::string& path);

// Adds the host's page script (/shell/page.js) to an HTML page, before its
// closing body tag. form: fields posted from the page, as the browser encoded
// them, that the script puts back into the page's form; empty for none.
std::string AddPageScript(const std::string& html, const std::string& form = {});

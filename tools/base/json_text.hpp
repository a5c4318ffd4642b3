// SPDX-License-Identifier: MIT
// The JSON that the tool prints, all of it built as one document and written
// by nlohmann's JSON library: ordered_json, so that members stay in the
// order they are put in, and text from outside put in so that the library
// never meets a byte it cannot write.
#ifndef KESTROM_TOOLS_JSON_TEXT_HPP
#define KESTROM_TOOLS_JSON_TEXT_HPP

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrom {

using Json = nlohmann::ordered_json;

// s as a JSON string: valid UTF-8 as it is, each byte that is not UTF-8
// replaced by U+FFFD.
Json jsonText(const std::string &s);

// Each of texts as jsonText, an array in their order.
Json jsonTexts(const std::vector<std::string> &texts);

// obj[key] = jsonText(s).  When s is not valid UTF-8, so that the string
// lost bytes, a member "key_bytes" follows with the exact bytes in
// lower-case hex.
void putText(Json &obj, const char *key, const std::string &s);

// obj[key] = jsonTexts(texts).  When one of them is not valid UTF-8, an
// array "key_bytes" follows with the exact bytes of each, in the same
// order, in lower-case hex.
void putTexts(Json &obj, const char *key, const std::vector<std::string> &texts);

// putText, or obj[key] = null for an empty s.
void putTextOrNull(Json &obj, const char *key, const std::string &s);

// An object as the tool prints it, with a newline at the end: each member
// on a line of its own, and an array of objects one object a line, so that
// a report reads row by row; the values themselves as the library writes
// them.
std::string jsonDocument(const Json &doc);

} // namespace kestrom

#endif

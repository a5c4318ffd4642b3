// SPDX-License-Identifier: MIT
#include "json_text.hpp"

#include "text.hpp"

namespace kestrom {

Json jsonText(const std::string &s)
{
	return utf8Text(s);
}

Json jsonTexts(const std::vector<std::string> &texts)
{
	// Made an array from the start, so that an empty list prints as [] and not as null.
	Json out = Json::array();
	for (const auto &t : texts)
		out.push_back(jsonText(t));
	return out;
}

void putText(Json &obj, const char *key, const std::string &s)
{
	obj[key] = jsonText(s);
	if (!isUtf8(s))
		obj[std::string(key) + "_bytes"] = hexBytes(s);
}

void putTexts(Json &obj, const char *key, const std::vector<std::string> &texts)
{
	// Collected for every text, valid or not, so that both arrays share their indexes: "a" and the
	// byte FF give "61" and "ff".
	Json bytes = Json::array();
	bool exact = true;
	for (const auto &t : texts) {
		bytes.push_back(hexBytes(t));
		exact = exact && isUtf8(t);
	}
	obj[key] = jsonTexts(texts);
	if (!exact)
		obj[std::string(key) + "_bytes"] = bytes;
}

void putTextOrNull(Json &obj, const char *key, const std::string &s)
{
	if (s.empty())
		obj[key] = nullptr;
	else
		putText(obj, key, s);
}

std::string jsonDocument(const Json &doc)
{
	std::string out = "{";
	const char *sep = "";
	for (const auto &member : doc.items()) {
		const Json &value = member.value();
		// The key goes through the library too, which quotes and escapes it.
		out += sep + Json(member.key()).dump() + ": ";
		sep = ",\n ";
		// Only the first element decides the layout; the empty test must precede front(), which is
		// undefined on an empty array.
		if (!value.is_array() || value.empty() || !value.front().is_object()) {
			out += value.dump();
			continue;
		}
		out += "[";
		for (std::size_t i = 0; i < value.size(); i++)
			out += (i ? ",\n  " : "\n  ") + value[i].dump();
		out += "\n ]";
	}
	return out + "}\n";
}

} // namespace kestrom

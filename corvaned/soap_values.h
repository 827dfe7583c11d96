// Checks on the argument texts of a SOAP call, made before anything is
// sent: whether a text fits the XML Schema type of its parameter, and
// whether XML can carry it at all.
//
// Pure functions of their arguments; safe from any thread; never block.
#ifndef CORVANED_SOAP_VALUES_H_
#define CORVANED_SOAP_VALUES_H_

#include <string_view>

namespace corvaned {

// Whether `text` is a valid lexical form of the XML Schema built-in type
// `type`. Checked are "int", "long", "short", "decimal", "float", "double",
// "boolean", "date" and "dateTime" (XML Schema 1.0 forms and ranges; blanks,
// tabs and line ends around the value are allowed, as the types' white-space
// collapsing allows them). Any other type accepts every text.
bool value_fits_type(std::string_view type, std::string_view text);

// Whether `text` is UTF-8 made only of characters that XML 1.0 can carry
// (no NUL or other control characters than tab, line feed and carriage
// return, no surrogates, no U+FFFE or U+FFFF).
bool is_xml_text(std::string_view text);

}  // namespace corvaned

#endif  // CORVANED_SOAP_VALUES_H_

// Posted HTML forms: URL-encoded and multipart bodies as an ordered list of fields, whose values
// are read as strict UTF-8 text only when a route looks them up.
#pragma once

#include "Backup/HttpServer.hpp"
#include "Backup/Types.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Backup {

// (name, value), both raw bytes, in body order; a name can occur more than once.
using FormField = std::pair<Bytes, Bytes>;
using Form = std::vector<FormField>;

// A looked-up value that is not well-formed UTF-8.
struct FormDecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the body to its end when its Content-Type is a form type; otherwise reads nothing and
// gives the empty form. Throws when the body breaks off or grows beyond 4 MiB.
Form readForm(const Headers& headers, const BodyReader& body);

// The value of the first field named `name`, as UTF-8 text; throws FormDecodeError when it is
// not well-formed UTF-8.
std::optional<std::string> lookupField(const Form& form, std::string_view name);
// The values of every field named `name`, in form order, as UTF-8 texts; throws
// FormDecodeError when one of them is not well-formed UTF-8.
std::vector<std::string> lookupFields(const Form& form, std::string_view name);

// The two encodings, on a whole body.
Form parseUrlEncodedForm(std::string_view body);
Form parseMultipartForm(std::string_view body, std::string_view boundary);

}  // namespace Backup

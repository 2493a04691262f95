// The pages of the web console and their building blocks. Every page is a pure function of plain
// values (UTF-8 texts, days) that returns an HTML fragment; the server renders it (Html.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Backup/Html.hpp"
#include "Backup/Time.hpp"
#include "Backup/Types.hpp"

namespace Backup {

// "/" followed by the segments joined with "/"; nothing is escaped or encoded. {} gives "/".
std::string joinPath(const std::vector<std::string>& segments);

// The French name of a day: "Lundi" ... "Dimanche".
std::string trDay(DayOfWeek day);

// A snapshot time as the customer reads it: "le 05-03-2021 à 14:07".
std::string prettyPrintDate(const LocalTime& time);

// A text node.
Html t(std::string text);
// A div whose single attribute is class / id.
Html divC(std::string cls, Html content);
Html divId(std::string id, Html content);

// A console address segment made safe for a link target: "%", "#" and "?" are percent-encoded
// (they would otherwise end the path or start an escape); every other character stays as it is.
std::string linkSegment(std::string_view segment);

// An instance name as it stands in the link targets of the home page and of the instance page:
// as linkSegment makes it, and besides the bytes that a browser would drop from a link target,
// percent-encoded: control bytes (below 0x20, tab, line feed and carriage return included, and
// 0x7F), which a page cannot carry or which browsers strip from any address, and blanks at the
// start or at the end of the name, which browsers strip from a link target. A blank inside the
// name, "&", "'" and non-ASCII stay as they are. The router decodes the escapes back.
std::string instanceLinkSegment(std::string_view name);

// The percent-encoding of one URL path segment: ASCII letters, digits and "-._~" stay, every
// other byte becomes "%" and two upper-case hexadecimal digits.
std::string percentEncodeSegment(std::string_view segment);

// The address of the maker's web site (the footer link), fixed when the program is built.
std::string_view makerSiteAddress();

// The frame of every page around the page's own content.
Html layout(Html content);

// Constant pages.
const Html& stopping();
const Html& notFound();

// The home page: the instance names in the given order, then the add-instance form.
Html rootPage(const std::vector<std::string>& instanceNames);

// The settings section of an instance page: the link that reveals the form, and the hidden form.
Html instanceSettings(const std::string& instanceName, const std::vector<DayOfWeek>& backupDays,
                      const std::string& historySize, const std::string& proxyHost, const std::string& proxyPort);

// The page of one instance: heading, snapshot list (in the given order), settings section.
Html instancePage(const std::string& instanceName, const std::vector<std::string>& snapshotNames,
                  const std::vector<DayOfWeek>& backupDays, const std::string& historySize,
                  const std::string& proxyHost, const std::string& proxyPort);

}  // namespace Backup

#include "Backup/Views.hpp"

#include <algorithm>
#include <utility>

#include "Backup/Read.hpp"
#include "Backup/Time.hpp"
#include "Backup/Types.hpp"

namespace Backup {

std::string joinPath(const std::vector<std::string>& segments) {
    std::size_t size = 1;
    for (const auto& s : segments) size += s.size() + 1;
    std::string path;
    path.reserve(size);
    path += '/';
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) path += '/';
        path += segments[i];
    }
    return path;
}

std::string trDay(DayOfWeek day) {
    switch (day) {
        case DayOfWeek::Monday: return "Lundi";
        case DayOfWeek::Tuesday: return "Mardi";
        case DayOfWeek::Wednesday: return "Mercredi";
        case DayOfWeek::Thursday: return "Jeudi";
        case DayOfWeek::Friday: return "Vendredi";
        case DayOfWeek::Saturday: return "Samedi";
        case DayOfWeek::Sunday: return "Dimanche";
    }
    return "Dimanche";  // not reached: every value is one of the seven
}

std::string prettyPrintDate(const LocalTime& time) { return formatTime("le %d-%m-%Y à %R", frTimeLocale, time); }

Html t(std::string text) { return htmlText(std::move(text)); }

Html divC(std::string cls, Html content) {
    return htmlElement("div", {{"class", std::move(cls)}}, std::move(content));
}

Html divId(std::string id, Html content) { return htmlElement("div", {{"id", std::move(id)}}, std::move(content)); }

std::string linkSegment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (char ch : segment) {
        if (ch == '%' || ch == '#' || ch == '?') {
            appendPercentEscape(out, static_cast<unsigned char>(ch));
        } else {
            out += ch;
        }
    }
    return out;
}

std::string instanceLinkSegment(std::string_view name) {
    const std::size_t first = name.find_first_not_of(' ');  // npos when all blanks
    const std::size_t end = first == std::string_view::npos ? 0 : name.find_last_not_of(' ') + 1;
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool outerBlank = c == ' ' && (i < first || i >= end);
        if (c < 0x20 || c == 0x7F || outerBlank || c == '%' || c == '#' || c == '?') {
            appendPercentEscape(out, c);
        } else {
            out += name[i];
        }
    }
    return out;
}

std::string percentEncodeSegment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (char ch : segment) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out += ch;
        } else {
            appendPercentEscape(out, c);
        }
    }
    return out;
}

std::string_view makerSiteAddress() { return CORVANEL_MAKER_URL; }

namespace {

Html el(std::string tag, Html content) { return htmlElement(std::move(tag), {}, std::move(content)); }

Html el(std::string tag, std::vector<HtmlAttr> attrs, Html content) {
    return htmlElement(std::move(tag), std::move(attrs), std::move(content));
}

// The parts of the frame that do not depend on the page.
struct Frame {
    Html doctype;
    Html head;
    Html header;
    Html footer;
};

const Frame& frame() {
    static const Frame f{
        htmlRaw("<!DOCTYPE HTML>\n"),
        el("head", htmlSeq({
                       htmlVoid("meta", {{"charset", "UTF-8"}}),
                       el("title", t("Sauvegardes Corvanel")),
                       htmlVoid("link", {{"rel", "stylesheet"},
                                         {"media", "all"},
                                         {"type", "text/css"},
                                         {"href", "/_/stylesheet.css"}}),
                       el("script", {{"src", "/_/javascript.js"}, {"type", "text/javascript"}}, htmlEmpty()),
                   })),
        el("header", htmlSeq({
                         divId("logo", el("a", {{"href", "/"}}, htmlVoid("img", {{"src", "/_/corvanel.png"}}))),
                         divId("text", el("p", el("a", {{"href", "/"}}, t("Sauvegardes Corvanel")))),
                     })),
        el("footer", el("a", {{"href", std::string(makerSiteAddress())}}, t("Corvanel ©"))),
    };
    return f;
}

}  // namespace

Html layout(Html content) {
    const Frame& f = frame();
    return htmlSeq({
        f.doctype,
        el("html", {{"lang", "fr"}},
           htmlSeq({f.head, el("body", htmlSeq({f.header, divId("page-content", std::move(content)), f.footer}))})),
    });
}

const Html& stopping() {
    static const Html page = layout(el("h1", t("Arrêt du système de sauvegarde en cours ...")));
    return page;
}

const Html& notFound() {
    static const Html page = layout(htmlSeq({
        el("h1", t("Adresse introuvable")),
        el("p", htmlSeq({t("La page demandée n’existe pas. "), el("a", {{"href", "/"}}, t("retour à l’accueil"))})),
    }));
    return page;
}

Html rootPage(const std::vector<std::string>& instanceNames) {
    static const Html listHeading = el("h1", t("Applications"));
    static const Html noInstance = t("aucune application pour le moment");
    static const Html form = htmlSeq({
        el("h1", t("Ajouter une application")),
        el("form", {{"class", "new-instance-form"}, {"action", "/_/instance/create"}, {"method", "POST"}},
           divC("form-grp full-token",
                htmlSeq({
                    divC("help", el("p", t("L'identifiant de sauvegarde à coller ci-dessous peut être obtenu depuis "
                                           "l’administration de votre application Corvanel."))),
                    el("label", t("Identifiant de sauvegarde :")),
                    htmlVoid("input", {{"type", "text"}, {"name", "full-token"}, {"size", "40"}}),
                    el("button", {{"class", "update"}, {"type", "submit"}, {"name", "submit"}},
                       t("Ajouter cette application")),
                }))),
    });

    Html list = noInstance;
    if (!instanceNames.empty()) {
        std::vector<Html> items;
        items.reserve(instanceNames.size());
        for (const auto& name : instanceNames) {
            items.push_back(el("li", el("a", {{"href", instanceLinkSegment(name)}}, t(name))));
        }
        list = el("ul", htmlSeq(std::move(items)));
    }
    return layout(htmlSeq({listHeading, std::move(list), form}));
}

Html instanceSettings(const std::string& instanceName, const std::vector<DayOfWeek>& backupDays,
                      const std::string& historySize, const std::string& proxyHost, const std::string& proxyPort) {
    static const Html link =
        el("p", {{"class", "instance-form-link"}},
           el("a", {{"href", "#"}, {"onclick", "hideAndReveal(this, 'instance-form');"}}, t("Régler les paramètres")));
    static const Html heading = el("h1", t("Paramètres"));
    static const Html daysHelp =
        divC("help", el("p", t("Une sauvegarde sera déclenchée automatiquement les jours choisis, à condition que le "
                               "programme de sauvegarde soit en fonctionnement. L’heure de la sauvegarde sera "
                               "déterminée automatiquement.")));
    static const Html daysLabel = el("label", t("Jours de sauvegarde :"));
    static const Html historyHelp = divC(
        "help", el("p", t("La taille de l’historique détermine le nombre de sauvegardes réussies à conserver. "
                          "Lorsque cette taille est dépassée, les sauvegardes les plus anciennes sont automatiquement "
                          "supprimées. Grâce au mécanisme de stockage intelligent, la conservation de plusieurs "
                          "sauvegardes ne multiplie pas l’occupation du disque.")));
    static const Html historyLabel = el("label", {{"for", "history-size"}}, t("Taille de l’historique :"));
    static const Html proxyHelp =
        divC("help", el("p", t("Informations sur un éventuel serveur mandataire (PROXY HTTPS). Laisser les champs "
                               "vides si vous n’utilisez pas de serveur mandataire.")));
    static const Html proxyHostLabel =
        el("td", el("label", {{"for", "proxy-host"}}, t("Adresse du serveur mandataire (optionnel):")));
    static const Html proxyPortLabel =
        el("td", el("label", {{"for", "proxy-port"}}, t("Port du serveur mandataire (optionnel) :")));
    static const Html actions =
        divC("form-actions", el("button", {{"class", "update"}, {"type", "submit"}, {"name", "submit"}},
                                t("Enregistrer ces modifications")));

    std::vector<Html> days{daysHelp, daysLabel};
    for (DayOfWeek day : allDays) {
        const std::string name = show(day);
        std::vector<HtmlAttr> attrs{
            {"id", "backup-day-" + name}, {"type", "checkbox"}, {"name", "backup-day"}, {"value", name}};
        if (std::find(backupDays.begin(), backupDays.end(), day) != backupDays.end()) attrs.push_back({"checked", "1"});
        days.push_back(htmlVoid("input", std::move(attrs)));
        days.push_back(el("label", {{"for", "backup-day-" + name}}, t(trDay(day))));
    }

    Html history = divC("form-grp history-size",
                        htmlSeq({historyHelp, historyLabel,
                                 htmlVoid("input", {{"id", "history-size"},
                                                    {"type", "text"},
                                                    {"name", "history-size"},
                                                    {"size", "4"},
                                                    {"value", historySize}})}));

    auto field = [](const char* id, const char* size, const std::string& value) {
        return el("td", htmlVoid("input", {{"id", id}, {"type", "text"}, {"name", id}, {"size", size}, {"value", value}}));
    };
    Html proxy = divC("form-grp proxy",
                      htmlSeq({proxyHelp, el("table", htmlSeq({
                                                          el("tr", htmlSeq({proxyHostLabel, field("proxy-host", "40", proxyHost)})),
                                                          el("tr", htmlSeq({proxyPortLabel, field("proxy-port", "5", proxyPort)})),
                                                      }))}));

    // The instance name is percent-encoded as one path segment, so that any name posts to its own
    // address ("#", "?" or "%" in a bare name would change where the form goes).
    Html form = el("form",
                   {{"class", "instance-form"},
                    {"action", "/_/instance/update/" + percentEncodeSegment(instanceName)},
                    {"method", "POST"}},
                   htmlSeq({divC("form-grp backup-days", htmlSeq(std::move(days))), std::move(history),
                            std::move(proxy), actions}));

    return htmlSeq({link, withAttr(divId("instance-form", htmlSeq({heading, std::move(form)})), "class",
                                   "default-hidden")});
}

Html instancePage(const std::string& instanceName, const std::vector<std::string>& snapshotNames,
                  const std::vector<DayOfWeek>& backupDays, const std::string& historySize,
                  const std::string& proxyHost, const std::string& proxyPort) {
    static const Html noSnapshot =
        t("aucune sauvegarde n’a pu être terminée pour le moment, merci de repasser plus tard");

    Html list = noSnapshot;
    if (!snapshotNames.empty()) {
        const std::string instanceSegment = instanceLinkSegment(instanceName);
        std::vector<Html> items;
        items.reserve(snapshotNames.size());
        for (const auto& snapshot : snapshotNames) {
            const auto time = parseLocalTime(snapshot);
            if (!time) {
                items.push_back(el("li", htmlEmpty()));
                continue;
            }
            const std::string target = joinPath({instanceSegment, linkSegment(snapshot), "index.html"});
            items.push_back(el("li", el("a", {{"href", target}}, t(prettyPrintDate(*time)))));
        }
        list = el("ul", htmlSeq(std::move(items)));
    }

    return layout(htmlSeq({
        el("h1", t("Sauvegardes de " + instanceName)),
        std::move(list),
        instanceSettings(instanceName, backupDays, historySize, proxyHost, proxyPort),
    }));
}

}  // namespace Backup

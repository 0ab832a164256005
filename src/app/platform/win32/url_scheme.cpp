/*
 * Builds argument lists for registering a link scheme and runs nothing itself.
 */
#include "platform/win32/url_scheme.h"

namespace bridge::win32 {

std::vector<std::vector<std::u16string>> urlSchemeRegistration(const std::u16string &executablePath)
{
    const std::u16string key = u"HKCU\\Software\\Classes\\quorvelin";
    // The empty "URL Protocol" data must stay an argument of its own. Quotes around the path and
    // %1 keep spaces from splitting them.
    return {
        {u"add", key, u"/ve", u"/t", u"REG_SZ", u"/d", u"URL:Quorvelin Bridge Pairing", u"/f"},
        {u"add", key, u"/v", u"URL Protocol", u"/t", u"REG_SZ", u"/d", u"", u"/f"},
        {u"add", key + u"\\shell\\open\\command", u"/ve", u"/t", u"REG_SZ", u"/d",
         u"\"" + executablePath + u"\" \"%1\"", u"/f"},
    };
}

} // namespace bridge::win32

/*
 * Builds a scheduled task definition as UTF-16 text and turns such text into bytes. The two steps
 * belong together: taskXml() declares UTF-16 in its first line, which holds for a file only if its
 * text is written through utf16le().
 */
#include "platform/win32/task_xml.h"

namespace bridge::win32 {

namespace {

// Works in one pass over the input, so the ampersand of an inserted entity is not escaped again:
// "A&B" becomes "A&amp;B". Quotes stay as they are, which is valid in element text but would not
// be enough inside an attribute.
std::u16string escapeText(const std::u16string &text)
{
    std::u16string out;
    for (char16_t c : text) {
        switch (c) {
        case u'&':
            out += u"&amp;";
            break;
        case u'<':
            out += u"&lt;";
            break;
        case u'>':
            out += u"&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

std::u16string taskXml(const std::u16string &executablePath)
{
    // IgnoreNew keeps a second trigger from starting another copy, and PT0S lifts the run time
    // limit. A failed run is retried every minute, up to 999 times.
    return u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
           u"<Task version=\"1.4\" "
           u"xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
           u"  <RegistrationInfo>\n"
           u"    <Description>Keeps the Quorvelin print bridge running.</Description>\n"
           u"  </RegistrationInfo>\n"
           u"  <Triggers>\n"
           u"    <LogonTrigger><Enabled>true</Enabled></LogonTrigger>\n"
           u"  </Triggers>\n"
           u"  <Principals>\n"
           u"    <Principal id=\"Author\">\n"
           u"      <LogonType>InteractiveToken</LogonType>\n"
           u"      <RunLevel>LeastPrivilege</RunLevel>\n"
           u"    </Principal>\n"
           u"  </Principals>\n"
           u"  <Settings>\n"
           u"    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
           u"    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
           u"    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
           u"    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
           u"    <RestartOnFailure>\n"
           u"      <Interval>PT1M</Interval>\n"
           u"      <Count>999</Count>\n"
           u"    </RestartOnFailure>\n"
           u"  </Settings>\n"
           u"  <Actions Context=\"Author\">\n"
           u"    <Exec><Command>" +
           escapeText(executablePath) +
           u"</Command></Exec>\n"
           u"  </Actions>\n"
           u"</Task>\n";
}

std::string utf16le(const std::u16string &text)
{
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
        // U+00E9 becomes E9 00; a surrogate pair is simply two units in turn.
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>((unit >> 8) & 0xFF);
    }
    return bytes;
}

} // namespace bridge::win32

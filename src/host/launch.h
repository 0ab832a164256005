#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace bridge::host {

// What a launch's arguments ask of the program. A link is all a launch that
// holds one may ask: the link handler builds the command line from the link,
// whose quotes can end its argument early, so whatever follows it is the
// link's text, not the user's.
struct Launch
{
    enum class Kind {
        run,
        quit,   // --quit alone: end this user's running bridge
        unpair, // --unpair alone: tell the server and forget the stored pairing
    };
    Kind kind = Kind::run;
    // Qt reads its own options (-platform, -platformpluginpath, -plugin,
    // -stylesheet…) from the arguments it is given; false when it gets the
    // program's path alone.
    bool argumentsToQt = true;
    std::optional<QString> link;
};

// `arguments` are the program's after its path.
[[nodiscard]] Launch readLaunch(const QStringList &arguments);

// Overwrites the arguments after the program's path where they lie, so that
// the process list no longer shows them to other users. Nothing may point
// into them afterwards.
void clearArguments(int argc, char *argv[]);

} // namespace bridge::host

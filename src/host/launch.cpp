/*
 * Reads the arguments into a Launch and can wipe them; a link is looked for first, so it outweighs
 * any switch beside it.
 */
#include "launch.h"

#include "platform/single_instance.h"

#include <cstring>

namespace bridge::host {

Launch readLaunch(const QStringList &arguments)
{
    if (const auto link = SingleInstance::linkIn(arguments))
        return {Launch::Kind::run, false, link};
    if (arguments == QStringList{QStringLiteral("--quit")})
        return {Launch::Kind::quit, false, std::nullopt};
    if (arguments == QStringList{QStringLiteral("--unpair")})
        return {Launch::Kind::unpair, false, std::nullopt};
    // Anything else is an ordinary run whose arguments go to Qt.
    return {};
}

void clearArguments(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i)
        std::memset(argv[i], 0, std::strlen(argv[i]));
}

} // namespace bridge::host

/*
 * Holds the words the program says about itself: the full help text, the version lines and the
 * short usage message for wrong arguments. The help is one string constant put together at compile
 * time, with three macros filling in what differs between Windows and other systems; they are
 * undefined right after it. The functions below it work apart from that constant: versionText
 * builds its string when called, as it asks the cipher library for its version, and printUsage
 * prints its own two lines and leaves the full text to --help.
 */
#include "utils/Tovimar/cli/help.h"

#include "cipher/des.h"
#include "xrit_version.h"

namespace xrit::tovimar {

// The program as it is typed, and how a watch is stopped, on each system.
#ifdef _WIN32
#define TOVIMAR "Tovimar.exe"
// Makes up for the longer program name, so that continuation lines start under the first option.
// "Tovimar.exe" is four characters longer than "Tovimar": the options start after 2 + 11 + 1 = 14
// characters here, and the ten spaces of a continuation line plus these four give the same 14. A
// change of either name needs its PAD changed too.
#define PAD "    "
// Finishes the --watch entry, whose sentence breaks off at "until stopped". Each piece brings its
// own 24 spaces of indent, the column where the options' descriptions start, and the last one must
// end in a newline, because the text that follows WATCH_STOP begins a new line of its own.
#define WATCH_STOP                                                               \
  "                        (Ctrl+C, Ctrl+Break); exit status 0 after a stop.\n"  \
  "                        Closing the console, taskkill /f or schtasks /end\n"  \
  "                        end it at once: no output is left partial, and the\n" \
  "                        files not listed are taken by the next start\n"
#else
#define TOVIMAR "Tovimar"
// Empty but still defined, since the usage lines below name it on every system; an empty literal
// adds nothing when the pieces are joined. The ten spaces written there already match 2 + 7 + 1
// for this shorter name.
#define PAD ""
// One line does here, with the same indent and closing newline as the longer form above.
#define WATCH_STOP "                        (SIGTERM, Ctrl+C); exit status 0 after a stop\n"
#endif

// Adjacent literals are joined by the compiler, so each line carries its own \n, and one left out
// would run two lines together. The text holds % signs, as in {date:%Y-%m-%d}, so it has to be
// printed as data and never as a printf format. Defaults, exit statuses and name endings are typed
// in by hand: the endings under --skip, for one, repeat kUnfinishedEndings in walk.h, and a change
// there doesn't reach this text. The numbers in brackets are the statuses as one unsigned byte: -7
// becomes 256 - 7 = 249.
const char* const kHelpText =
    "Tovimar: decrypts the data field of a DES-encrypted XRIT (LRIT/HRIT) file\n"
    "with the key that a key table holds for it, or reports what XRIT files,\n"
    "key tables and key messages hold.\n"
    "\n"
    "Usage:\n"
    // The usage lines as they show:
    // clang-format off
    "  " TOVIMAR " [OPTIONS] XRIT_FILE KEY_TABLE\n"
    "  " TOVIMAR " -k KEY_TABLE [-k KEY_TABLE]... [OPTIONS] [-r] [-j N] [--new]\n"
    "          " PAD "[--settle SECONDS] [--skip PATTERN]... [--assemble]\n"
    "          " PAD "[--assemble-wait SECONDS] [--layout TEMPLATE] [--json] PATH...\n"
    "  " TOVIMAR " -k KEY_TABLE [-k KEY_TABLE]... --watch [OPTIONS] [-r] [-j N]\n"
    "          " PAD "[--settle SECONDS] [--rescan SECONDS] [--skip PATTERN]...\n"
    "          " PAD "[--key-messages FOLDER --station-key-file FILE]\n"
    "          " PAD "[--assemble] [--assemble-wait SECONDS] [--layout TEMPLATE]\n"
    "          " PAD "[--status FILE] [--status-prom FILE] [--json] FOLDER...\n"
    "  " TOVIMAR " --info [--json] [-k KEY_TABLE] FILE...\n"
    "  " TOVIMAR " --help | -? | --version\n"
    // clang-format on
    "\n"
    "Options:\n"
    "  -o, --output PATH     write the output to PATH; into PATH when it is a folder,\n"
    "                        ends in a separator, goes with --picture-name or with\n"
    "                        -k (a folder made when missing)\n"
    "      --xrit            write a whole XRIT file: the headers as received, the\n"
    "                        key index set to 0 (not encrypted), the decrypted field\n"
    "      --picture-name    name the output by its picture: IMG.lrit -> IMG.jpg\n"
    "                        (.jpg, .j2k, .jp2, .png); with --xrit, the input's own\n"
    "                        name, which needs -o to another folder\n"
    "      --info            report the headers of each FILE; write nothing\n"
    "      --json            with --info: one JSON object per file, one per line\n"
    "  -k, --key-table PATH  decrypt every file and folder named with this table\n"
    "                        (the batch form); more than one -k, or a folder of\n"
    "                        key tables: every table is searched; with --info:\n"
    "                        tell whether the table holds the key\n"
    "  -r, --recursive       batch: also the XRIT files in subfolders\n"
    "  -j, --jobs N          batch: N files at a time (default: one per usable CPU)\n"
    "      --new             batch: skip files whose output is up to date (made\n"
    "                        from the file as it is, or written after its last\n"
    "                        change), and files cut short or damaged that failed\n"
    "                        earlier and have not changed since\n"
    "      --settle SECONDS  batch: a file cut short, or whose decrypted picture\n"
    "                        does not end yet (a file filled in place), that\n"
    "                        changed less than SECONDS ago (default 30) is\n"
    "                        waiting, no failure: the next pass takes it again\n"
    "      --skip PATTERN    batch: in folders, also pass over the files whose\n"
    "                        name matches PATTERN (* any characters, ? one,\n"
    "                        [...] one of those listed), as hidden names and\n"
    "                        names ending in .part, .partial, .tmp, .crdownload,\n"
    "                        .filepart or ~ always are; files named are taken\n"
    "      --json            batch: every line of both streams is one JSON\n"
    "                        object, with its time (UTC)\n"
    "      --watch           keep the FOLDERs decrypted: a --new pass, then each\n"
    "                        file as soon as it is complete, until stopped\n" WATCH_STOP
    "                        (one watch at a time into an -o folder)\n"
    "      --rescan SECONDS  watch: also walk the FOLDERs every SECONDS, for\n"
    "                        changes that raise no event (0: never; default:\n"
    "                        every 60 on network and FUSE file systems only)\n"
    "      --key-messages FOLDER\n"
    "                        watch: decrypt each key message in FOLDER, and each\n"
    "                        that arrives, under the station key; its keys join\n"
    "                        the key tables (in memory) and the files that found\n"
    "                        no key are tried again\n"
    "      --station-key-file FILE\n"
    "                        with --key-messages: the file of the station key\n"
    "                        (its 12 hexadecimal digits), readable by its owner\n"
    "                        only: refused if its group or others may read it\n"
    "      --status FILE     watch: keep FILE replaced whole by the station's\n"
    "                        status as JSON (counts, last picture per product\n"
    "                        and channel, files waiting for a key, failures),\n"
    "                        at most once a second and at the end\n"
    "      --status-prom FILE  watch: the same numbers as Prometheus text, for\n"
    "                        node_exporter's textfile collector (FILE: *.prom)\n"
    "      --assemble        batch, watch: also make each whole picture (a grey\n"
    "                        PNG) from its segments, once all are in or its wait\n"
    "                        has passed (missing segments: black lines); with\n"
    "                        --new and in a watch, a picture that exists is not\n"
    "                        made again, and segments on the disk are taken\n"
    "      --assemble-wait SECONDS\n"
    "                        with --assemble: how long after its newest segment\n"
    "                        (a batch: its file's modification time) a picture\n"
    "                        is made with gaps (default 300; 0: at a batch's end)\n"
    "      --layout TEMPLATE  batch, watch: the path of each output and picture\n"
    "                        below -o (or the input's folder), from the headers:\n"
    "                        {satellite} {product} {channel} {date} {time}\n"
    "                        {segment} {name} {kind} ({date:%Y-%m-%d} and the\n"
    "                        like); outputs get their kind's extension (.jpg\n"
    "                        .j2k .jp2 .png, .dec for others), pictures .png;\n"
    "                        without it pictures are named\n"
    "                        {satellite}_{product}_{channel}_{date}_{time}.png\n"
    "      --log FILE        batch, watch: append the lines of both streams to\n"
    "                        FILE (made when missing), for a run that no shell\n"
    "                        starts, as a scheduled task\n"
    "      --settings FILE   read more options and paths from FILE, one a line,\n"
    "                        each line taken whole, spaces and all (# starts a\n"
    "                        comment line); the command line's options win\n"
    "  -h, -?, --help        print this help\n"
    "      --version         print the version and the libgcrypt version in use\n"
    "  --                    end of options\n"
    "\n"
    "Options may stand before or after the paths.\n"
    "\n"
    "Without -o the output is the XRIT file's path with \".dec\" appended. It is\n"
    "replaced only once complete; on any failure what stood there is kept.\n"
    "\n"
    "Exit status (on Windows, the negative number itself):\n"
    "    0        done\n"
    "   -1 (255)  wrong arguments or options, an output path that is an input,\n"
    "             or a watch into the -o folder of a watch that runs\n"
    "   -2 (254)  an input cannot be opened or read, or memory ran out; a\n"
    "             station key file refused\n"
    "   -3 (253)  the XRIT file is damaged or cut short\n"
    "   -6 (250)  the output cannot be written\n"
    "   -7 (249)  no key in the key table decrypts the file\n"
    "   -8 (248)  the cipher library refuses DES (as in FIPS mode)\n"
    "   -9 (247)  standard output cannot be written; the output is complete\n"
    "  -10 (246)  batch: some file failed; its result line says which and why\n"
    "             (files waiting, files without encryption and, with --new,\n"
    "             files that failed earlier are no failures)\n"
    "\n"
    "Batch result lines, in input order: STATUS<tab>INPUT<tab>OUTPUT, or\n"
    "STATUS<tab>INPUT<tab>MESSAGE<tab>REASON for a file that failed. Files\n"
    "without encryption are counted, and with --xrit -o FOLDER copied there.\n"
    "With --assemble also STATUS<tab>PICTURE<tab>N of M segments[, missing K...]\n"
    "for each picture made (-6 with MESSAGE<tab>REASON when it cannot be\n"
    "written: a failure), and -3<tab>INPUT<tab>Image segment left out<tab>WHY\n"
    "for a segment that does not fit its picture (no failure).\n"
    "In text output, control characters in names show as \\t, \\n, \\r or \\xHH.\n"
    "\n"
    "Example:\n"
    // clang-format off
    "  " TOVIMAR " IMG_FD_047_IR105_20190722_075006_01.lrit"
    " EncyptionKeyMessage_7E3A61B8D0C2.bin.dec\n";
// clang-format on

#undef TOVIMAR
#undef PAD
#undef WATCH_STOP

// Gives two lines, each with its newline, so the caller has none to add. The first operand is made
// a std::string because + doesn't join two plain C strings. The name is written out, as the macro
// is gone by this point, and so it reads "Tovimar" on Windows too, without the ".exe". The second
// line comes from DES::libraryVersion() at the time of the call.
std::string versionText() {
  return std::string("Tovimar ") + XRIT_VERSION + "\nlibgcrypt " + DES::libraryVersion() + "\n";
}

// Prints the usage first, then the reason, then the hints, and returns the status instead of
// ending the program, so the caller has to pass it on. An empty `reason` leaves out its note and
// with it the pointer to --help; the hints are handed to the log either way.
int printUsage(const Log& log, const std::string& reason, const std::vector<std::string>& hints) {
  printLine("Usage:");
  // Shows the two-argument form alone, in wording of its own that shares nothing with kHelpText,
  // so an edit to the usage there leaves this line as it was.
  printLine("      Tovimar servicedata(filePath) decryptKeyTable(filePath)");
  // The pointer to --help is put on the same note as the reason: "no such option" would come out
  // as "no such option (Tovimar --help tells more)".
  if (!reason.empty()) log.note(reason + " (Tovimar --help tells more)");
  log.notes(hints);
  // The -1 that the help lists for wrong arguments, written as a plain number here and not taken
  // from TovimarStatus; where an exit status is kept as one byte, it shows as 255.
  return -1;
}

}  // namespace xrit::tovimar

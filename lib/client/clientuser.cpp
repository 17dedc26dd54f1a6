// The default behaviour of a client command's callbacks: a command-line front
// end over standard input, output and error and the user's own programs.
//
// Running programs. The editor, diff, merge and pager programs come from the
// settings (ZQEDITOR, ZQDIFF, ZQMERGE, ZQPAGER and their relatives); the file
// names and labels passed to them partly come from the server. No program is
// ever run through a shell: every command is an argument list whose first
// entry is the program (see RunCommand).
//
//   - A plain program setting ("diff -u", "C:\Tools\My Diff\diff.exe") is
//     split as a command (CommandLine::SplitCommand) and the paths follow as
//     further arguments, each exactly one argument.
//   - A command template (a setting with %name% references, such as
//     "mydiff -L %quote%%leftName%%quote% %leftPath% %rightPath%") is split
//     into arguments BEFORE the values are put in: the template is expanded
//     with a placeholder in place of every value, the result is split into
//     words by the command-line rules (blanks separate, double quotes group,
//     so %quote% groups words of the template), and only then each
//     placeholder is replaced by its value. A substituted value therefore
//     always lies inside one argument, whatever blanks, quotes or other
//     characters it holds, and can never add an argument or a command.

#include "lib/client/clientuser.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/client/actionresolve.h"
#include "lib/client/client.h"
#include "lib/client/clientmerge.h"
#include "lib/client/clientprogress.h"
#include "lib/diff/diffflags.h"
#include "lib/diff/filediff.h"
#include "lib/i18n/charsetapi.h"
#include "lib/i18n/charsetcvt.h"
#include "lib/support/echoctl.h"
#include "lib/support/error.h"
#include "lib/support/interrupt.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/msgs/msgcmd.h"
#include "lib/support/msgs/msgsupp.h"
#include "lib/support/strdict.h"
#include "lib/support/strutil.h"
#include "lib/support/vararray.h"
#include "lib/sys/childprocess.h"
#include "lib/sys/environmentstore.h"
#include "lib/sys/filesys.h"
#include "lib/sys/pathsys.h"
#include "platform/crtio.h"
#include "platform/process.h"

namespace {

// The path of a file as an outside program must be given it. Paths inside the
// library keep the Windows form (temporary names are joined with a backslash);
// a program started here sees the native form the file layer maps them to.
StrBuf ProgramPath(FileSys *file)
{
    return PlatformPathForm(*file->Path());
}

// Longest answer line Prompt reads, terminator included.
constexpr int PromptLineMax = 2048;
// Block size of the converted output of the built-in diff.
constexpr int ConvertBlock = 2048;

const char FilesDiffer[] = "(... files differ ...)\n";

// The kind of content in the low four bits of a file type.
int ContentKind(int type)
{
    return type & 0xF;
}

bool IsUnicodeKind(int type)
{
    int kind = ContentKind(type);
    return kind == FST_UNICODE || kind == FST_UTF16 || kind == FST_UTF8;
}

bool IsTextualKind(int type)
{
    return ContentKind(type) == FST_TEXT || IsUnicodeKind(type);
}

// The extension of a path: from its last '.' on, not counting a '.' in the
// first position; empty when there is none.
void Extension(const StrPtr *path, StrBuf &out)
{
    out.Clear();
    if (!path)
        return;
    const char *text = path->Text();
    const char *dot = std::strrchr(text, '.');
    if (dot && dot != text)
        out.Set(dot);
}

bool SameError(const ErrorId *held, const ErrorId &id)
{
    return held && held->UniqueCode() == id.UniqueCode();
}

void WriteStdout(const char *data, size_t length)
{
    if (length)
        std::fwrite(data, 1, length, stdout);
}

// Converts the whole content of in through cvt, handing each converted piece to
// sink. Bytes of a character cut at a block's end are carried into the next
// block.
template <class Sink>
void ConvertStream(FileSys *in, CharSetCvt *cvt, Sink sink, Error *e)
{
    char buffer[ConvertBlock + 16];
    char converted[ConvertBlock * 4 + 16];
    int carried = 0;
    for (;;) {
        int got = in->Read(buffer + carried, ConvertBlock, e);
        if (got < 0 || e->Test())
            return;
        const char *end = buffer + carried + got;
        const char *source = buffer;
        while (source < end) {
            const char *before = source;
            char *target = converted;
            cvt->ResetError();
            cvt->Convert(&source, end, &target, converted + sizeof(converted));
            if (target > converted)
                sink(converted, static_cast<int>(target - converted));
            if (source == before) {
                // A character cut at the block's end waits for the next block;
                // a byte that does not convert is passed on as it is.
                if (cvt->LastError() == CharSetCvt::PARTIALCHAR && got > 0)
                    break;
                sink(source, 1);
                ++source;
            }
        }
        carried = static_cast<int>(end - source);
        if (carried > 0)
            std::memmove(buffer, source, static_cast<size_t>(carried));
        if (got == 0)
            return;
    }
}

} // namespace

// --- Construction ----------------------------------------------------------------

ClientUser::ClientUser(int autoLogin, int level)
    : client(nullptr), enviro(nullptr), binaryOutput(0), quiet(0), autoLoginPrompt(autoLogin),
      outputCharset(0), spareFlag(0), apiLevel(level == -1 ? 100 : level), transfer(nullptr),
      ssoHandler(nullptr)
{
}

ClientUser::~ClientUser()
{
    delete transfer;
    delete ssoHandler;
}

void ClientUser::SetClient(Client *c)
{
    std::lock_guard<std::mutex> hold(lock);
    client = c;
}

void ClientUser::SetEnviro(EnvironmentStore *env)
{
    std::lock_guard<std::mutex> hold(lock);
    enviro = env;
}

Client *ClientUser::GetClient()
{
    std::lock_guard<std::mutex> hold(lock);
    return client;
}

EnvironmentStore *ClientUser::GetEnviro()
{
    std::lock_guard<std::mutex> hold(lock);
    return enviro;
}

const char *ClientUser::Setting(const char *name)
{
    EnvironmentStore *env = GetEnviro();
    if (!env)
        return nullptr;
    const char *value = env->Get(name);
    return value && *value ? value : nullptr;
}

// --- Input --------------------------------------------------------------------------

void ClientUser::InputData(StrBuf *data, Error *)
{
    data->Clear();
    for (;;) {
        int block = FileSys::BufferSize();
        if (block < 1)
            block = 4096;
        int used = data->Length();
        data->Alloc(block);  // room behind the text read so far
        int got = plat::CrtRead(0, data->Text() + used, static_cast<uint32_t>(block));
        if (got <= 0) {
            data->SetLength(used);
            break;
        }
        data->SetLength(used + got);
    }
    data->Terminate();
}

// --- Errors and messages --------------------------------------------------------------

void ClientUser::HandleError(Error *err)
{
    StrBuf text;
    err->Fmt(&text, Error::EF_NEWLINE);
    ForwardError(text.Text());
}

void ClientUser::Message(Error *err)
{
    bool keep;
    const ErrorId *first = err->GetErrorCount() > 0 ? err->GetId(0) : nullptr;
    if (err->GetSeverity() == E_INFO) {
        StrBuf text;
        err->Fmt(&text, 0);
        ForwardInfo(static_cast<char>('0' + err->GetGeneric()), text.Text());
        keep = SameError(first, MsgCmd::SpecNotCorrected);
    } else {
        HandleError(err);
        keep = !SameError(first, MsgCmd::SpecError);
    }

    if (editFile.Length() == 0)
        return;
    if (keep) {
        Error kept;
        kept.Set(MsgClient::EditedFileKept) << editFile;
        HandleError(&kept);
    } else {
        FileSys *file = File(FST_UNICODE);
        if (file) {
            file->SetPath(editFile);
            file->Unlink(err);
            delete file;
        }
    }
    editFile.Clear();
}

void ClientUser::ForwardError(const char *text)
{
    OutputError(text);
}

void ClientUser::OutputError(const char *text)
{
    std::fflush(stdout);
    std::fputs(text ? text : "", stderr);
    std::fflush(stderr);
}

// --- Output ---------------------------------------------------------------------------

void ClientUser::ForwardInfo(char level, const char *text)
{
    OutputInfo(level, text);
}

void ClientUser::OutputInfo(char level, const char *text)
{
    if (quiet)
        return;
    if (level == '1')
        std::fputs("... ", stdout);
    else if (level == '2')
        std::fputs("... ... ", stdout);
    std::fputs(text ? text : "", stdout);
    std::fputc('\n', stdout);
}

void ClientUser::ForwardBinary(const char *data, int length)
{
    OutputBinary(data, length);
}

void ClientUser::OutputBinary(const char *data, int length)
{
    int wanted = length != 0 ? 1 : 0;
    if (binaryOutput != wanted) {
        binaryOutput = wanted;
        std::fflush(stdout);
        // Text and binary mode only differ where line ends are translated; the
        // descriptor layer keeps the call so the state change is visible there.
        if (wanted)
            plat::CrtSetBinaryMode(1);
    }
    if (length > 0)
        WriteStdout(data, static_cast<size_t>(length));
}

void ClientUser::ForwardText(const char *data, int length)
{
    OutputText(data, length);
}

void ClientUser::OutputText(const char *data, int length)
{
    if (length > 0)
        WriteStdout(data, static_cast<size_t>(length));
}

void ClientUser::OutputStat(StrDict *record)
{
    StrPtr var, val;
    for (int i = 0; record->GetVar(i, var, val); ++i) {
        if (var == "func" || var == "specFormatted")
            continue;
        StrBuf line;
        line << var << " " << val;
        ForwardInfo(std::strncmp(var.Text(), "other", 5) == 0 ? '2' : '1', line.Text());
    }
    OutputInfo('0', "");
}

int ClientUser::OutputStatPartial(StrDict *)
{
    return 0;
}

void ClientUser::ForwardHelp(const char *const *help)
{
    Help(help);
}

void ClientUser::Help(const char *const *help)
{
    for (; help && *help; ++help) {
        std::fputs(*help, stdout);
        std::fputc('\n', stdout);
    }
}

// --- Prompts ----------------------------------------------------------------------------

void ClientUser::Prompt(const StrPtr &message, StrBuf &answer, int noEcho, int noOutput, Error *e)
{
    if (!noOutput)
        WriteStdout(message.Text(), static_cast<size_t>(message.Length()));
    std::fflush(stdout);

    // Typed-ahead input on a terminal is not an answer to this question. Line
    // input keeps nothing buffered in this process (standard input is read by
    // descriptor), so there is nothing of ours to drop.

    ConsoleEchoOff *echoOff = noEcho ? new ConsoleEchoOff : nullptr;

    answer.Clear();
    answer.Alloc(PromptLineMax);
    answer.SetLength(0);
    // One line, read a byte at a time so that nothing after it is consumed.
    int length = 0;
    bool ended = false;
    while (length < PromptLineMax - 1) {
        char c;
        if (plat::CrtRead(0, &c, 1) != 1) {
            ended = true;
            break;
        }
        answer.Text()[length++] = c;
        if (c == '\n')
            break;
    }
    answer.SetLength(length);
    answer.Terminate();

    delete echoOff;

    if (ended && length == 0) {
        answer.Clear();
        e->Set(MsgClient::EofReading);
        return;
    }
    answer.StripNewline();
}

void ClientUser::Prompt(const StrPtr &message, StrBuf &answer, int noEcho, Error *e)
{
    Prompt(message, answer, noEcho, 0, e);
}

void ClientUser::Prompt(const Error &message, StrBuf &answer, int noEcho, int noOutput, Error *e)
{
    StrBuf text;
    message.Fmt(&text, 0);
    Prompt(text, answer, noEcho, noOutput, e);
}

void ClientUser::Prompt(const Error &message, StrBuf &answer, int noEcho, Error *e)
{
    StrBuf text;
    message.Fmt(&text, 0);
    Prompt(text, answer, noEcho, e);
}

void ClientUser::ErrorPause(const char *text, Error *e)
{
    ForwardError(text);
    StrBuf scratch;
    Prompt(StrPtr(MsgClient::HitReturn.fmt), scratch, 0, e);
    if (editFile.Length() > 0) {
        FileSys *file = File(FST_UNICODE);
        if (file) {
            file->SetPath(editFile);
            file->Unlink(nullptr);
            delete file;
        }
        editFile.Clear();
    }
}

// --- URL, editor -------------------------------------------------------------------------

void ClientUser::HandleUrl(const StrPtr *url)
{
    if (!url)
        return;
    Error shown;
    shown.Set(MsgClient::NavigateUrl) << *url;
    HandleError(&shown);

    const char *useBrowser = Setting("ZQUSEBROWSER");
    if (useBrowser && (StrPtr::CompareNoCase(useBrowser, "false") == 0 || StrPtr::CompareNoCase(useBrowser, "no") == 0))
        return;
    Error ignored;
    ChildProcess opener;
    opener.OpenWithShell(url->Text(), &ignored);
}

void ClientUser::Edit(FileSys *file, Error *e)
{
    if (IsTextualKind(file->GetType())) {
        const char *editor = Setting("ZQEDITOR");
        if (!editor)
            editor = Setting("EDITOR");
        if (!editor)
            editor = Setting("SHELL") ? "vi" : "notepad";
        StrArray args;
        CommandLine::SplitCommand(editor, args);
        args.Put()->Set(ProgramPath(file));
        RunCommand(args, nullptr, e);
    } else {
        e->Set(MsgClient::CantEdit) << *file->Path();
    }
    editFile.Set(*file->Path());
    file->ClearDeleteOnClose();
}

// --- Running programs ------------------------------------------------------------------

void ClientUser::RunCommand(const StrArray &args, const char *pager, Error *e)
{
    std::fflush(stdout);
    if (args.Count() == 0 || args.Get(0)->Length() == 0) {
        e->Set(MsgSupp::MissingCommand);
        return;
    }

    ArgumentList list;
    for (int i = 0; i < args.Count(); ++i)
        list.AddArg(args.Get(i)->Text());
    StrBuf line;
    list.Join(line);  // splits back into exactly these words

    InterruptRegistry &interrupts = InterruptRegistry::Instance();
    interrupts.Block();

    if (!pager || !*pager) {
        ChildProcess child;
        child.Run(line.Text(), e);
    } else {
        // program | pager, without a shell: the program's output goes into a
        // pipe that is the pager's input.
        ArgumentList pagerList;
        pagerList.AddCmd(pager);
        StrBuf pagerLine;
        pagerList.Join(pagerLine);

        int readFd = -1, writeFd = -1;
        if (!plat::CreatePipe(readFd, writeFd)) {
            e->SysError("pipe", pagerLine);
        } else {
            ChildProcess pagerChild;
            bool pagerStarted = pagerChild.CreateProcess(pagerLine.Text(), ChildProcess::CPK_SHOW, readFd, -1, -1, e);
            plat::ClosePipe(readFd);
            if (pagerStarted) {
                ChildProcess child;
                if (child.CreateProcess(line.Text(), ChildProcess::CPK_SHOW, -1, writeFd, -1, e)) {
                    plat::ClosePipe(writeFd);
                    writeFd = -1;
                    child.Wait();
                }
            }
            if (writeFd >= 0)
                plat::ClosePipe(writeFd);
            pagerChild.Wait();
        }
    }

    interrupts.Catch();
}

bool ClientUser::IsCommandTemplate(const char *text)
{
    if (!text || !std::strchr(text, '%'))
        return false;
    for (const char *p = text; (p = std::strchr(p, '%')) != nullptr;) {
        const char *close = std::strchr(p + 1, '%');
        if (!close)
            return false;
        for (const char *q = p + 1; q < close; ++q)
            if (*q == ' ' || *q == '\t')
                return false;
        p = close + 1;
    }
    return true;
}

void ClientUser::ExpandTemplate(const char *text, StrDict &values, StrArray &args)
{
    // Placeholders: \x01 index \x02 for every value that is not empty; empty and
    // missing values stay missing, so [..|alt] markup chooses as it would.
    // "quote" is the one value that is put in as it is: a double quote of the
    // template, grouping words.
    StrBufDict placeholders;
    std::vector<const StrPtr *> valueList;
    StrPtr var, val;
    for (int i = 0; values.GetVar(i, var, val); ++i) {
        if (var == "quote") {
            placeholders.SetVar(var, val);
            continue;
        }
        if (val.Length() == 0)
            continue;
        StrBuf mark;
        mark << "\x01" << static_cast<int>(valueList.size()) << "\x02";
        placeholders.SetVar(var, mark);
        valueList.push_back(values.GetVar(var));
    }

    StrBuf expanded;
    StrUtil::Expand(expanded, StrPtr(text), &placeholders);

    for (const std::string &word : plat::SplitCommandLine(std::string_view(expanded.Text(), static_cast<size_t>(expanded.Length())))) {
        StrBuf *arg = args.Put();
        size_t i = 0;
        while (i < word.size()) {
            if (word[i] == '\x01') {
                size_t end = word.find('\x02', i + 1);
                if (end != std::string::npos && end > i + 1) {
                    int index = std::atoi(word.substr(i + 1, end - i - 1).c_str());
                    if (index >= 0 && index < static_cast<int>(valueList.size()) && valueList[static_cast<size_t>(index)]) {
                        arg->Append(valueList[static_cast<size_t>(index)]);
                        i = end + 1;
                        continue;
                    }
                }
            }
            arg->Append(&word[i], 1);
            ++i;
        }
    }
}

// --- Diff ------------------------------------------------------------------------------

void ClientUser::Diff(FileSys *left, FileSys *right, int page, const char *flags, Error *e)
{
    Diff(left, right, nullptr, page, flags, e);
}

void ClientUser::Diff(FileSys *left, FileSys *right, FileSys *output, int page, const char *flags, Error *e)
{
    StrBuf extension;
    Extension(right->Path(), extension);

    const bool unicodeLeft = IsUnicodeKind(left->GetType());
    StrBuf program;
    bool unicodeProgram = false;
    StrBuf name;

    if (extension.Length() > 0 && unicodeLeft) {
        name.Set("ZQDIFFUNICODE");
        name << extension;
        if (const char *found = Setting(name.Text())) {
            program.Set(found);
            unicodeProgram = true;
        }
    }
    if (program.Length() == 0 && extension.Length() > 0) {
        name.Set("ZQDIFF");
        name << extension;
        const char *found = Setting(name.Text());
        if (!found) {
            name.Set("DIFF");
            name << extension;
            found = Setting(name.Text());
        }
        if (found)
            program.Set(found);
    }
    if (program.Length() == 0) {
        if (!IsTextualKind(left->GetType()) || !IsTextualKind(right->GetType())) {
            // Not text: only whether the bytes differ.
            if (left->CompareContent(right, e) && !e->Test()) {
                if (output) {
                    output->Open(FOM_WRITE, e);
                    if (!e->Test())
                        output->Write(FilesDiffer, static_cast<int>(sizeof(FilesDiffer) - 1), e);
                    output->Close(e);
                } else {
                    std::fflush(stdout);
                    WriteStdout(FilesDiffer, sizeof(FilesDiffer) - 1);
                    std::fflush(stdout);
                }
            }
            return;
        }
        const char *found = Setting("ZQDIFF");
        if (!found)
            found = Setting("DIFF");
        if (found)
            program.Set(found);
    }

    if (unicodeLeft && !unicodeProgram) {
        if (const char *found = Setting("ZQDIFFUNICODE")) {
            program.Set(found);
            unicodeProgram = true;
        }
    }
    const int charset = left->contentCharSet;
    int effectiveOutput = outputCharset;
    if (effectiveOutput == 0 && left->contentCharSet == right->contentCharSet)
        effectiveOutput = left->contentCharSet;

    const char *pager = nullptr;
    if (page) {
        pager = Setting("ZQPAGER");
        if (!pager)
            pager = Setting("PAGER");
    }
    StrBuf pagerText;
    if (pager)
        pagerText.Set(pager);  // the next lookup may reuse the store's buffer

    if (program.Length() > 0) {
        StrBuf flagArg;
        if (flags && *flags)
            flagArg << "-" << flags;
        const char *charsetName = CharSetApi::Name(charset);

        StrArray args;
        if (IsCommandTemplate(program.Text())) {
            StrBufDict values;
            values.SetVar("leftPath", ProgramPath(left));
            values.SetVar("rightPath", ProgramPath(right));
            if (charset != 0 && charsetName)
                values.SetVar("charset", charsetName);
            if (flagArg.Length() > 0)
                values.SetVar("diffFlag", flagArg);
            if (StrDict *message = MessageVars()) {
                if (StrPtr *v = message->GetVar("leftName"))
                    values.SetVar("leftName", *v);
                if (StrPtr *v = message->GetVar("rightName"))
                    values.SetVar("rightName", *v);
            }
            values.SetVar("quote", "\"");
            ExpandTemplate(program.Text(), values, args);
            RunCommand(args, nullptr, e);
            return;
        }

        CommandLine::SplitCommand(program.Text(), args);
        if (flagArg.Length() > 0)
            args.Put()->Set(flagArg);
        if (unicodeProgram)
            args.Put()->Set(charsetName ? charsetName : "");
        args.Put()->Set(ProgramPath(left));
        args.Put()->Set(ProgramPath(right));
        RunCommand(args, pagerText.Length() ? pagerText.Text() : nullptr, e);
        return;
    }

    // The built-in diff.
    RunBuiltInDiff(left, right, output, pagerText.Length() ? pagerText.Text() : nullptr, flags, charset,
                   effectiveOutput, unicodeLeft, e);
}

namespace {

// A temporary file in the temporary directory, removed when deleted.
FileSys *TempFile(int type)
{
    FileSys *file = FileSys::Create(type);
    if (file) {
        file->MakeTempNameInTempDir();
        file->SetDeleteOnClose();
    }
    return file;
}

// Copies from through cvt into a new temporary file of the type.
FileSys *ConvertedCopy(FileSys *from, CharSetCvt *cvt, int type, Error *e)
{
    FileSys *source = FileSys::Create(FST_BINARY);
    source->SetPath(*from->Path());
    FileSys *copy = TempFile(type);
    source->Open(FOM_READ, e);
    if (!e->Test()) {
        copy->Open(FOM_WRITE, e);
        if (!e->Test()) {
            cvt->ResetError();
            ConvertStream(source, cvt, [&](const char *data, int length) { copy->Write(data, length, e); }, e);
        }
        copy->Close(e);
    }
    source->Close(e);
    delete source;
    if (e->Test()) {
        delete copy;
        return nullptr;
    }
    return copy;
}

} // namespace

void ClientUser::RunBuiltInDiff(FileSys *left, FileSys *right, FileSys *output, const char *pager,
                                const char *flags, int charset, int effectiveOutput, bool unicodeLeft, Error *e)
{
    // The inputs, read as bytes, converted to UTF-8 first where needed.
    FileSys *leftIn = nullptr;
    FileSys *rightIn = nullptr;
    CharSetCvt *outputCvt = nullptr;

    if (unicodeLeft && charset != effectiveOutput && charset != CharSetApi::CS_UTF8) {
        CharSetCvt *toUtf8 = CharSetCvt::MakeConverter(charset, CharSetApi::CS_UTF8);
        if (toUtf8) {
            leftIn = ConvertedCopy(left, toUtf8, FST_BINARY, e);
            if (leftIn) {
                CharSetCvt *second = toUtf8->Clone();
                rightIn = ConvertedCopy(right, second ? second : toUtf8, FST_BINARY, e);
                delete second;
            }
            delete toUtf8;
            if (e->Test()) {
                delete leftIn;
                delete rightIn;
                return;
            }
            if (effectiveOutput > CharSetApi::CS_UTF8)
                outputCvt = CharSetCvt::MakeConverter(CharSetApi::CS_UTF8, effectiveOutput);
        }
    } else if (unicodeLeft && effectiveOutput != charset) {
        outputCvt = CharSetCvt::MakeConverter(charset, effectiveOutput);
    }
    if (!leftIn) {
        leftIn = FileSys::Create(FST_BINARY);
        leftIn->SetPath(*left->Path());
        rightIn = FileSys::Create(FST_BINARY);
        rightIn->SetPath(*right->Path());
    }

    // Where the differences go.
    FileSys *temp = nullptr;
    FileSys *stdoutFile = nullptr;
    FileSys *out = output;
    if (!out) {
        if (pager || outputCvt) {
            temp = TempFile(FST_UNICODE | (left->GetType() & FST_L_MASK));
            out = temp;
        } else {
            std::fflush(stdout);
            stdoutFile = FileSys::Create(FST_BINARY);
            stdoutFile->SetPath(StrPtr("-"));
            out = stdoutFile;
        }
    }

    BuiltInDiff(leftIn, rightIn, out, flags, e);

    if (!e->Test() && temp && outputCvt && !pager) {
        // Converted to the output charset on the way to standard output.
        temp->Open(FOM_READ, e);
        if (!e->Test()) {
            std::fflush(stdout);
            ConvertStream(temp, outputCvt, [](const char *data, int length) { WriteStdout(data, static_cast<size_t>(length)); }, e);
            std::fflush(stdout);
        }
        temp->Close(e);
    } else if (!e->Test() && temp && pager) {
        FileSys *shown = temp;
        FileSys *convertedOut = nullptr;
        if (outputCvt) {
            convertedOut = ConvertedCopy(temp, outputCvt, left->GetType(), e);
            shown = convertedOut;
        }
        if (!e->Test() && shown) {
            StrArray args;
            CommandLine::SplitCommand(pager, args);
            args.Put()->Set(ProgramPath(shown));
            RunCommand(args, nullptr, e);
        }
        delete convertedOut;
    }

    delete outputCvt;
    delete temp;
    delete stdoutFile;
    delete leftIn;
    delete rightIn;
}

void ClientUser::BuiltInDiff(FileSys *left, FileSys *right, FileSys *out, const char *flags, Error *e)
{
    DiffFlags diffFlags;
    diffFlags.Parse(flags);
    FileDiff diff;
    diff.Open(left, right, &diffFlags, e);
    const bool opened = !e->Test();
    if (!opened && diffFlags.type != DiffFlags::Unified) {
        diff.CloseOutput(e);
        return;
    }

    // The path "-" is standard output, which converts line ends itself.
    const StrPtr *outPath = out->Path();
    const bool toStdout = outPath->Length() == 1 && (*outPath)[0] == '-';
    if (toStdout) {
        std::fflush(stdout);
        diff.SetOutput(stdout);
    } else {
        Error opening;
        diff.OpenOutput(outPath->Text(), &opening);
        if (opening.Test()) {
            // Keeps the open failure of an input when there is one.
            if (opened)
                *e = opening;
            return;
        }
    }
    if (opened)
        diff.Write(&diffFlags);
    else
        diff.WriteDeletedUnified(left, e);
    diff.CloseOutput(e);
    if (toStdout)
        std::fflush(stdout);
}

// --- Merge -------------------------------------------------------------------------------

void ClientUser::Merge(FileSys *base, FileSys *theirs, FileSys *yours, FileSys *result, Error *e)
{
    StrBuf extension;
    Extension(yours->Path(), extension);
    StrBuf name;

    const int charset = result->contentCharSet;
    const char *charsetName = CharSetApi::Name(charset);
    if (IsUnicodeKind(result->GetType()) && charset != 0) {
        const char *found = nullptr;
        if (extension.Length() > 0) {
            name.Set("ZQMERGEUNICODE");
            name << extension;
            found = Setting(name.Text());
        }
        if (!found)
            found = Setting("ZQMERGEUNICODE");
        if (found) {
            StrArray args;
            CommandLine::SplitCommand(found, args);
            args.Put()->Set(charsetName ? charsetName : "");
            args.Put()->Set(ProgramPath(base));
            args.Put()->Set(ProgramPath(theirs));
            args.Put()->Set(ProgramPath(yours));
            args.Put()->Set(ProgramPath(result));
            RunCommand(args, nullptr, e);
            return;
        }
    }

    const char *found = nullptr;
    if (extension.Length() > 0) {
        name.Set("ZQMERGE");
        name << extension;
        found = Setting(name.Text());
        if (!found) {
            name.Set("MERGE");
            name << extension;
            found = Setting(name.Text());
        }
    }
    if (!found)
        found = Setting("ZQMERGE");
    if (!found)
        found = Setting("MERGE");
    if (!found) {
        e->Set(MsgClient::NoMergeProgram);
        return;
    }
    StrBuf program(found);

    StrArray args;
    if (IsCommandTemplate(program.Text())) {
        StrBufDict values;
        values.SetVar("basePath", ProgramPath(base));
        values.SetVar("theirPath", ProgramPath(theirs));
        values.SetVar("yourPath", ProgramPath(yours));
        values.SetVar("resultPath", ProgramPath(result));
        if (IsUnicodeKind(result->GetType()) && charset != 0 && charsetName)
            values.SetVar("charset", charsetName);
        if (StrDict *message = MessageVars()) {
            for (const char *var : {"baseName", "yourName", "theirName"})
                if (StrPtr *v = message->GetVar(var))
                    values.SetVar(var, *v);
        }
        values.SetVar("quote", "\"");
        ExpandTemplate(program.Text(), values, args);
    } else {
        CommandLine::SplitCommand(program.Text(), args);
        args.Put()->Set(ProgramPath(base));
        args.Put()->Set(ProgramPath(theirs));
        args.Put()->Set(ProgramPath(yours));
        args.Put()->Set(ProgramPath(result));
    }
    RunCommand(args, nullptr, e);
}

int ClientUser::Resolve(ActionResolvePrompt *prompt, int preview, Error *e)
{
    return prompt->Resolve(preview, e);
}

int ClientUser::Resolve(ClientMerge *merge, Error *e)
{
    return merge->Resolve(e);
}

// --- Files and progress -------------------------------------------------------------------

FileSys *ClientUser::File(int type)
{
    return FileSys::Create(type);
}

void ClientUser::ReceivedFileDigest(FileSys *, const StrPtr &) {}

ClientProgress *ClientUser::CreateProgress(int)
{
    return nullptr;
}

ClientProgress *ClientUser::CreateProgress(int type, long long size)
{
    return size < 1024 ? nullptr : CreateProgress(type);
}

int ClientUser::ProgressIndicator()
{
    return 0;
}

int ClientUser::AllowThreadedProgress(int, long long)
{
    return 0;
}

void ClientUser::Finished() {}

// --- Settings of the object ------------------------------------------------------------

void ClientUser::SetOutputCharset(int charset)
{
    outputCharset = charset;
}

void ClientUser::DisableInterruptCleanup()
{
    InterruptRegistry::Instance().Disable();
}

void ClientUser::SetQuiet()
{
    quiet = 1;
}

int ClientUser::CanAutoLoginPrompt()
{
    if (!autoLoginPrompt || quiet)
        return 0;
    return plat::StdHandleIsConsole(0) && plat::StdHandleIsConsole(1) && plat::StdHandleIsConsole(2) ? 1 : 0;
}

int ClientUser::GetSpareFlag()
{
    return spareFlag;
}

void ClientUser::SetTransfer(ClientTransfer *t)
{
    if (t != transfer)
        delete transfer;
    transfer = t;
}

ClientTransfer *ClientUser::GetTransfer()
{
    return transfer;
}

void ClientUser::SetSSOHandler(ClientSSO *h)
{
    if (h != ssoHandler)
        delete ssoHandler;
    ssoHandler = h;
}

ClientSSO *ClientUser::GetSSOHandler()
{
    return ssoHandler;
}

StrDict *ClientUser::MessageVars()
{
    // The Client is the dictionary of the message being dispatched.
    Client *c = GetClient();
    return c ? static_cast<StrDict *>(c) : nullptr;
}

// kavo-upload: loads a firmware image into the board from a shell or a script, with the dialog's
// protocol and texts: one port in this process, or several ports each in a process of its own.
#include "cli/host.h"
#include "cli/options.h"
#include "cli/upload.h"

int RunUploader(int argc, char** argv)
{
    Options options;
    int status = ParseArguments(argc, argv, &options);
    if (status >= 0)
        return status;
    if (options.ports.size() > 1)
        return UploadToSeveralPorts(options, argv[0]);
    return UploadToPort(options, options.ports.front());
}

int main(int argc, char** argv)
{
    KeepStandardStreamsTaken();
    return EndProcess(RunUploader(argc, argv));
}

# bash completion for zevirez: command words, USB targets (the product names
# `zevirez --list` reports) and files by the extension each command takes.

# The product names in `zevirez --list`: the text between the first pair of
# double quotes on each line that begins with two spaces and "[".
_zevirez_usb_names()
{
    "$1" --list 2>/dev/null | sed -n 's/^  \[[^"]*"\([^"]*\)".*/\1/p'
}

_zevirez()
{
    local cur prev words cword
    # -n : keeps "usb:NAME" one word.
    _init_completion -n : || return

    local commands="pack unpack upgrade recover startloader configure armupgrade
                    spiupgrade reboot epcsdump fpgaflash armdump verify"
    if [[ $cword -eq 1 ]]; then
        COMPREPLY=($(compgen -W "$commands --help --version --list" -- "$cur"))
        return
    fi
    local command=${words[1]}
    if [[ $cword -eq 2 ]]; then
        case $command in
            pack | unpack | configure | --*) return ;;
        esac
        if [[ $cur == usb:* ]]; then
            local name names
            mapfile -t names < <(_zevirez_usb_names "${words[0]}")
            COMPREPLY=()
            for name in "${names[@]}"; do
                [[ usb:$name == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "usb:$name")")
            done
            # What bash shows is after the last ":" of the word.
            __ltrim_colon_completions "$cur"
        else
            COMPREPLY=($(compgen -W "usb usb:" -- "$cur"))
            [[ ${COMPREPLY[*]} == usb:* ]] && compopt -o nospace
        fi
        return
    fi
    [[ $cword -eq 3 ]] || return
    case $command in
        armupgrade | spiupgrade) _filedir hex ;;
        upgrade) _filedir zrp ;;
        fpgaflash) _filedir rpd ;;
        epcsdump | armdump) _filedir ;;
        verify) _filedir '@(hex|rpd|zrp)' ;;
    esac
} &&
    complete -F _zevirez zevirez zevirez.exe

# Puts a page help2man made into the sections and the order man-pages(7)
# gives them. help2man files everything after the help's "Environment:"
# under ENVIRONMENT: the tool's exit statuses become EXIT STATUS, the options
# of each command join OPTIONS, and the paragraphs about USB scanners become
# NOTES.
function start(name) {
    current = name
    if (!(name in text)) { order[++count] = name }
}
function add(line) { text[current] = text[current] line "\n" }
BEGIN { current = "" ; count = 0 }
/^\.SH / {
    name = $0; sub(/^\.SH +/, "", name); gsub(/"/, "", name)
    start(name); sub_ = ""; next
}
/^\.SS "Exit status:"/ { start("EXIT STATUS"); sub_ = ""; next }
/^\.SS "Options of / { start("OPTIONS"); add($0); sub_ = "options"; next }
/^\.SS / && sub_ == "options" { sub_ = ""; start(previous_section) }
current == "ENVIRONMENT" && /^\.PP$/ { pending_pp = 1; next }
pending_pp {
    pending_pp = 0
    if ($0 ~ /^USB /) { start("NOTES") } else { add(".PP") }
}
/^Options of [a-z-]+:$/ {
    # A command whose options are all in the top-level list.
    skip = 1; next
}
skip && /^\.PP$/ { next }
skip { skip = 0 }
{
    if (current != "OPTIONS" && current != "EXIT STATUS" && current != "NOTES")
        previous_section = current
    if (current == "") { head = head $0 "\n" } else { add($0) }
}
END {
    printf "%s", head
    split("NAME|SYNOPSIS|DESCRIPTION|OPTIONS|EXIT STATUS|ENVIRONMENT|FILES|NOTES|EXAMPLES", standard, "|")
    for (i = 1; i <= 9; ++i) {
        name = standard[i]
        if (name in text) { emit(name); done[name] = 1 }
    }
    for (i = 1; i <= count; ++i)
        if (!(order[i] in done) && order[i] != "SEE ALSO") emit(order[i])
    if ("SEE ALSO" in text) emit("SEE ALSO")
}
function emit(name) {
    printf ".SH %s\n%s", (name ~ / / ? "\"" name "\"" : name), text[name]
}

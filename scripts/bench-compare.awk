# Compares the outputs of one benchmark's runs, old and new (files named NAME.old.R and NAME.new.R,
# R the round), for scripts/bench --against. Lines are matched by their text with each number in
# place of '#' and white space runs as one blank (and by how often that text came before in the
# run). A number that is the same in every run of a side is part of that side's text (a goal the
# new side raised, say); every other one is a figure: printed as the median of each side, then
# new/old as the median of the rounds' pairs, with their range. With one round, every number that
# differs between the sides is a figure.
#
# A number stands alone: not right after a letter, digit, '_' or '.', so that names like avx512 or
# utf8 stay text.

function tokens(line, starts, lens,    n, rest, off) {
  n = 0
  off = 0
  rest = line
  while (match(rest, /[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?/)) {
    before = off + RSTART - 1 > 0 ? substr(line, off + RSTART - 1, 1) : ""
    if (before !~ /[A-Za-z0-9_.]/) {
      n++
      starts[n] = off + RSTART
      lens[n] = RLENGTH
    }
    off += RSTART + RLENGTH - 1
    rest = substr(line, off + 1)
  }
  return n
}

function median(list, count,    i, j, t, a) {
  for (i = 1; i <= count; i++) a[i] = list[i]
  for (i = 2; i <= count; i++) {
    t = a[i]
    for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]
    a[j + 1] = t
  }
  if (count % 2) return a[(count + 1) / 2]
  return (a[count / 2] + a[count / 2 + 1]) / 2
}

function decimals(text,    dot) {
  dot = index(text, ".")
  return dot ? length(text) - dot : 0
}

# The line `key` with the figures of `side` (their medians) in place of its numbers.
function filled(key, side,    n, i, out, pos, v, count, list, r, text, width, s) {
  out = ""
  pos = 1
  n = nums[key]
  s = (key, side) in sample ? side : (side == "new" ? "old" : "new")
  for (i = 1; i <= n; i++) {
    out = out substr(sample[key, s], pos, start[key, s, i] - pos)
    text = substr(sample[key, s], start[key, s, i], len[key, s, i])
    if (figure[key, i]) {
      count = 0
      for (r = 1; r <= rounds; r++)
        if ((key, i, side, r) in val) list[++count] = val[key, i, side, r]
      if (count == 0) {
        v = "-"
      } else {
        v = sprintf("%." decimals(text) "f", median(list, count))
      }
      width = length(text)
      while (length(v) < width) v = " " v
      text = v
    }
    out = out text
    pos = start[key, s, i] + len[key, s, i]
  }
  return out substr(sample[key, s], pos)
}

FNR == 1 {
  parts = split(FILENAME, p, ".")
  round = p[parts] + 0
  side = p[parts - 1]
  if (round > rounds) rounds = round
  delete seen
}

{
  line = $0
  n = tokens(line, st, ln)
  key = ""
  pos = 1
  for (i = 1; i <= n; i++) {
    key = key substr(line, pos, st[i] - pos) "#"
    pos = st[i] + ln[i]
  }
  key = key substr(line, pos)
  gsub(/[ \t]+/, " ", key)
  seen[key]++
  key = key SUBSEP seen[key]
  if (!(key in nums)) {
    order[++keys] = key
    nums[key] = n
  }
  if (!((key, side) in sample)) {
    sample[key, side] = line
    for (i = 1; i <= n; i++) {
      start[key, side, i] = st[i]
      len[key, side, i] = ln[i]
    }
  }
  for (i = 1; i <= n; i++) {
    v = substr(line, st[i], ln[i]) + 0
    if ((key, i, side) in first) {
      if (first[key, i, side] != v) figure[key, i] = 1
    } else {
      first[key, i, side] = v
    }
    val[key, i, side, round] = v
  }
}

END {
  for (k = 1; k <= keys; k++) {
    key = order[k]
    figures = 0
    for (i = 1; i <= nums[key]; i++) {
      if (rounds == 1 && (key, i, "old") in first && (key, i, "new") in first &&
          first[key, i, "old"] != first[key, i, "new"]) {
        figure[key, i] = 1
      }
      figures += figure[key, i] ? 1 : 0
    }
    if (figures == 0) {
      if (!((key, "new") in sample)) {
        printf "  old | %s\n", sample[key, "old"]
      } else if (!((key, "old") in sample) || sample[key, "old"] != sample[key, "new"]) {
        if ((key, "old") in sample) printf "  old | %s\n", sample[key, "old"]
        printf "  new | %s\n", sample[key, "new"]
      } else {
        printf "        %s\n", sample[key, "new"]
      }
      continue
    }
    printf "  old | %s\n", filled(key, "old")
    printf "  new | %s\n", filled(key, "new")
    ratios = ""
    for (i = 1; i <= nums[key]; i++) {
      if (!figure[key, i]) continue
      count = 0
      lo = hi = ""
      for (r = 1; r <= rounds; r++) {
        if (!((key, i, "old", r) in val) || !((key, i, "new", r) in val)) continue
        o = val[key, i, "old", r]
        if (o == 0) continue
        q = val[key, i, "new", r] / o
        pair[++count] = q
        if (lo == "" || q < lo) lo = q
        if (hi == "" || q > hi) hi = q
      }
      ratios = ratios (ratios == "" ? "" : ", ")
      if (count == 0) {
        ratios = ratios "-"
      } else {
        ratios = ratios sprintf("%.3f (%.3f-%.3f)", median(pair, count), lo, hi)
      }
    }
    printf "      | new/old %s\n", ratios
  }
}

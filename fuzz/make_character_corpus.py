#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz_character target into fuzz/character_corpus/.

    python3 fuzz/make_character_corpus.py [directory]

Each seed is one option byte (bit 0: -l, bit 1: -q, bit 2: -W, see
fuzz_character.cpp), then the CNS state file, a zero byte and the ZSS state
file: states that play found, missing and unplayed sounds through every
parameter and prefix, expressions of a few values and of unknown ones, lines
the engines skip, a state defined twice, a ZSS controller left open, CR LF
line ends and comments. The directory is emptied first, so the corpus is
exactly what this script makes.
"""

import os
import sys

CNS = b"""; states
[Statedef 0]
[State 0, 1]
type = PlaySnd
trigger1 = Time = 0
value = 0, 0 ; found
[State 0, 2]
type = HitDef
hitsound = S1, 0
guardsound = F6, 1
[Statedef 200]
[State 200, 1]
type = PlaySnd
value = ifelse(var(1) = 2, 0, 3), 1 + random % 2
[State 200, 2]
type = SuperPause
sound = S 11, 0
[State 200, 3]
type = ReversalDef
hitsound = 5
guardsound = fvar(3), 0
[State 200, 4]
type = Projectile
hitsound = -1, 0
guardsound = cond(time > 3, 5, 6), (2 * 3 - 6)
[State 200, 5]
type = AssertSpecial
flag = NoKOSnd
389
 / / [State 1]
[Statedef 200]
[State 200, 1]
type = PlaySnd
value = 9, 9
"""

ZSS = b"""# ZSS states
[StateDef 300; type: S;]
playSnd{value: F5, 0; channel: 2}
if time = 3 {
  hitDef{attr: S, NA; hitsound: S0, 1; guardsound: 6, 1}
}
[Function Hit(x)]
reversalDef{hitsound: S var(1), 2}
[StateDef 301]
superPause{sound: 3, 3
[StateDef 302]
playSnd{value: 1, 0}
"""


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__),
                                                            "character_corpus")
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))
    seeds = {
        "01-both-files": bytes([0]) + CNS + b"\0" + ZSS,
        "02-list": bytes([1]) + CNS + b"\0" + ZSS,
        "03-quiet-and-w": bytes([6]) + CNS + b"\0" + ZSS,
        "04-cns-alone": bytes([1]) + CNS,
        "05-zss-alone": bytes([0]) + b"\0" + ZSS,
        "06-crlf": bytes([5]) + CNS.replace(b"\n", b"\r\n") + b"\0" + ZSS.replace(b"\n", b"\r\n"),
        "07-any-sound": bytes([0]) + b"[Statedef 1]\n[State 1, 1]\ntype = PlaySnd\n"
                                   b"value = var(1), var(2)\n",
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


main()

import os,re,subprocess
moves={}
for d in ('hw','host','dos'):
    for f in os.listdir('src/pc/'+d):
        moves['pc/'+f]='pc/'+d+'/'+f
files=subprocess.check_output(['git','ls-files','src','tests','tools','bench'],text=True).split()
pat=re.compile(r'#include "(pc/[^"/]+)"')
for p in files:
    if not p.endswith(('.cpp','.h','.cc')) or not os.path.exists(p): continue
    s=open(p).read()
    t=pat.sub(lambda m: '#include "%s"'%moves.get(m.group(1),m.group(1)), s)
    if t!=s:
        lines=t.split('\n');out=[];run=[]
        for l in lines:
            if re.match(r'#include "[^"]+"$', l): run.append(l)
            else:
                out.extend(sorted(run)); run=[]; out.append(l)
        out.extend(sorted(run))
        open(p,'w').write('\n'.join(out))
